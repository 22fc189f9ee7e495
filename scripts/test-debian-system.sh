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
need_packages "${DEBIAN_PACKAGES[@]}" "${DEBIAN_SYSTEM_PACKAGES[@]}"
work=$(mktemp -d /var/tmp/serialno-system.XXXXXX)
guests=()
cleanup() {
  local pid
  for pid in "${guests[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

deb=${1:-}
if [ -z "$deb" ]; then
  DEB_BUILD_OPTIONS=nocheck bash scripts/build-deb.sh build/packages >/dev/null
  deb=$(ls build/packages/serialno_*_amd64.deb | tail -n 1)
fi
deb=$(realpath "$deb")

# The Debian mirror apt is set up with here.
mirror=$(grep -h '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{ print $2 }' |
  grep -v security | head -n 1 || true)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list)
[ -n "$mirror" ] || fail "no bookworm mirror in apt's sources"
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

mkdir -p /run/systemd/nspawn
mountpoint -q /run/systemd/nspawn || mount -t tmpfs tmpfs /run/systemd/nspawn

# Boots ROOT, prints what its boot reported, and powers it off. With
# "failing", the unit must have failed and the journal tell why.
boot() {
  local root=$1 expect=${2:-} log="$work/boot-$(basename "$1")-$RANDOM.log" nspawn leader="" i
  systemd-nspawn --boot --register=no --keep-unit --quiet -D "$root" </dev/null >"$log" 2>&1 &
  nspawn=$!
  guests+=("$nspawn")
  for i in $(seq 1 300); do
    leader=$(pgrep -P "$nspawn" | head -n 1 || true)
    [ -n "$leader" ] && break
    sleep 0.2
  done
  [ -n "$leader" ] || fail "$root did not start: $(tail -n 5 "$log")"
  inside() { nsenter -t "$leader" -a "$@"; }
  for i in $(seq 1 300); do
    state=$(inside systemctl is-system-running 2>/dev/null || true)
    case $state in running | degraded) break ;; esac
    sleep 0.2
  done
  case $state in running | degraded) ;; *) fail "$root did not finish booting: $state" ;; esac
  if [ "$expect" = failing ]; then
    inside systemctl is-failed --quiet serialno || fail "the unit did not fail"
    inside journalctl -u serialno --no-pager | grep -q "Write output file '/run/serialno/serialno.txt' Error" ||
      fail "the journal does not tell: $(inside journalctl -u serialno --no-pager | tail -n 5)"
  else
    inside systemctl is-failed --quiet serialno &&
      fail "serialno failed: $(inside journalctl -u serialno --no-pager | tail -n 5)"
  fi
  inside cat /run/serialno/serialno.txt
  [ "$(inside stat -c %a /run/serialno/serialno.txt)" = 644 ] || fail "the report is not readable by every user"
  inside systemctl poweroff >/dev/null 2>&1 || true
  wait "$nspawn" 2>/dev/null || true
}

serial_line='^SerialNo = [0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$'
cp -a "$root" "$work/clone-a"
cp -a "$root" "$work/clone-b"
a=$(boot "$work/clone-a")
b=$(boot "$work/clone-b")
echo "clone a: $a"
echo "clone b: $b"
[[ $a =~ $serial_line && $b =~ $serial_line ]] || fail "a clone reported no serial number"
[ "$a" != "$b" ] || fail "two clones of one image have the same number"
again=$(boot "$work/clone-a")
[ "$again" = "$a" ] || fail "a second boot reported $again, the first $a"
echo "clone a, second boot: same number"
# An image captured after a number was stored passes it on, as the README warns.
cp -a "$work/clone-a" "$work/clone-of-a"
copy=$(boot "$work/clone-of-a")
[ "$copy" = "$a" ] || fail "a clone of a numbered root reported $copy, not $a"
echo "clone of a numbered root: the original's number"
# A store that cannot be read (a file in the key's place): status 3, a failed unit.
cp -a "$root" "$work/clone-broken"
rmdir "$work/clone-broken/$(dirname "$value")"
touch "$work/clone-broken/$(dirname "$value")"
broken=$(boot "$work/clone-broken" failing)
echo "unreadable store: $broken; the unit failed and the journal tells"
echo "ok"
