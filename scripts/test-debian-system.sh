#!/usr/bin/env bash
# Judges the Debian package on real systems made here from the package
# mirror this machine's apt uses: piuparts installs and purges it in a fresh
# bookworm chroot; then a bookworm root with systemd is made, the package is
# installed into it as an image builder would (no number may be made), and
# clones of it are booted with systemd-nspawn: each reports its own number
# in /run/serialno/serialno.txt, a second boot the same one, and a clone of a
# root that already had a number reports that number.
# Usage: test-debian-system.sh [DEB]   (default: builds it into build/packages)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
. scripts/guests.sh
need_packages "${DEBIAN_PACKAGES[@]}" "${DEBIAN_SYSTEM_PACKAGES[@]}"
work=$(mktemp -d /var/tmp/serialno-system.XXXXXX)
trap 'stop_guests; rm -rf "$work"' EXIT
# A signal ends the script through its exit trap too.
trap 'exit 1' INT TERM HUP
fail() { echo "FAIL: $*"; exit 1; }

deb=${1:-}
if [ -z "$deb" ]; then
  DEB_BUILD_OPTIONS=nocheck bash scripts/build-deb.sh build/packages >/dev/null
  deb=$(ls build/packages/serialno_*_amd64.deb | tail -n 1)
fi
deb=$(realpath "$deb")

mirror=$(debian_mirror)
echo "mirror: $mirror"

echo "== piuparts"
piuparts --distribution=bookworm --mirror="$mirror main" --tmpdir="$work" "$deb" >"$work/piuparts.log" 2>&1 ||
  { tail -n 30 "$work/piuparts.log"; fail "piuparts"; }
grep -E "PASS:" "$work/piuparts.log" | tail -n 1

echo "== an image with the package, booted"
root="$work/image"
debootstrap --include=systemd,systemd-sysv,dbus bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -n 20 "$work/debootstrap.log"; fail "debootstrap"; }
cp "$deb" "$root/tmp/serialno.deb"
chroot "$root" dpkg -i /tmp/serialno.deb >/dev/null
rm "$root/tmp/serialno.deb"
value=var/lib/serialno/registry/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV/EncodedSerialNumber
[ ! -e "$root/$value" ] || fail "installing into the image made a serial number"
[ -L "$root/etc/systemd/system/multi-user.target.wants/serialno.service" ] || fail "the unit is not enabled"
chroot "$root" systemd-analyze verify --man=no /lib/systemd/system/serialno.service ||
  fail "systemd-analyze verify"
echo "verified: serialno.service"

prepare_nspawn

# Boots ROOT, sets REPORT to what its boot reported, and powers it off. With
# "failing", the unit must have failed and the journal tell why.
boot() {
  local root=$1 expect=${2:-}
  start_guest "$root" "$work/boot-$(basename "$root")-$RANDOM.log" || fail "booting $root"
  inside() { guest_run "$GUEST_INIT" "$@"; }
  if [ "$expect" = failing ]; then
    inside systemctl is-failed --quiet serialno || fail "the unit did not fail"
    inside journalctl -u serialno --no-pager | grep -q "Write output file '/run/serialno/serialno.txt' Error" ||
      fail "the journal does not tell: $(inside journalctl -u serialno --no-pager | tail -n 5)"
  else
    inside systemctl is-failed --quiet serialno &&
      fail "serialno failed: $(inside journalctl -u serialno --no-pager | tail -n 5)"
  fi
  REPORT=$(inside cat /run/serialno/serialno.txt)
  [ "$(inside stat -c %a /run/serialno/serialno.txt)" = 644 ] || fail "the report is not readable by every user"
  stop_guest "$GUEST" "$GUEST_INIT"
}

serial_line='^SerialNo = [0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$'
cp -a "$root" "$work/clone-a"
cp -a "$root" "$work/clone-b"
boot "$work/clone-a"
a=$REPORT
boot "$work/clone-b"
b=$REPORT
echo "clone a: $a"
echo "clone b: $b"
[[ $a =~ $serial_line && $b =~ $serial_line ]] || fail "a clone reported no serial number"
[ "$a" != "$b" ] || fail "two clones of one image have the same number"
boot "$work/clone-a"
again=$REPORT
[ "$again" = "$a" ] || fail "a second boot reported $again, the first $a"
echo "clone a, second boot: same number"
# An image captured after a number was stored passes it on, as the README warns.
cp -a "$work/clone-a" "$work/clone-of-a"
boot "$work/clone-of-a"
copy=$REPORT
[ "$copy" = "$a" ] || fail "a clone of a numbered root reported $copy, not $a"
echo "clone of a numbered root: the original's number"
# A store that cannot be read (a file in the key's place): status 3, a failed unit.
cp -a "$root" "$work/clone-broken"
rmdir "$work/clone-broken/$(dirname "$value")"
touch "$work/clone-broken/$(dirname "$value")"
boot "$work/clone-broken" failing
broken=$REPORT
echo "unreadable store: $broken; the unit failed and the journal tells"
echo "ok"
