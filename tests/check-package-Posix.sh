#!/usr/bin/env bash
# Builds the Debian package and the install tree from a POSIX build folder,
# then checks what they hold and that the packaged program works.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

echo "-- cmake --install"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
[ -x "$work/prefix/bin/serialno" ] || fail "no bin/serialno in the install tree"
[ -f "$work/prefix/share/man/man1/serialno.1" ] || fail "no share/man/man1/serialno.1"

echo "-- cpack"
(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/*.deb)
echo "$(basename "$deb")"
dpkg-deb -c "$deb" | awk '{ print "   " $1, $6 }'
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
[ -x "$work/root/usr/bin/serialno" ] || fail "no /usr/bin/serialno in the package"
[ -f "$work/root/usr/share/man/man1/serialno.1" ] || fail "no manual page in the package"

echo "-- the unpacked program, first and second run"
run_twice() {  # PROGRAM REGISTRY_ROOT: the second run reports the first's number, storing nothing
  local program=$1 root=$2
  local value="$root/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV/EncodedSerialNumber"
  SERIALNO_REGISTRY_ROOT=$root "$program" "$work/first.txt" 2>"$work/first.err" || fail "first run: status $?"
  [ ! -s "$work/first.err" ] || fail "first run wrote to standard error"
  grep -Eqx 'SerialNo = [0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}' "$work/first.txt" ||
    fail "first report: $(cat "$work/first.txt")"
  cp "$value" "$work/value.after-first"
  SERIALNO_REGISTRY_ROOT=$root "$program" "$work/second.txt" 2>"$work/second.err" || fail "second run: status $?"
  [ ! -s "$work/second.err" ] || fail "second run wrote to standard error"
  cmp -s "$work/first.txt" "$work/second.txt" || fail "second run reported another number"
  cmp -s "$value" "$work/value.after-first" || fail "second run changed the stored value"
  cat "$work/second.txt"
}
run_twice "$work/root/usr/bin/serialno" "$work/registry"

echo "-- installed, removed, purged and installed again: the machine keeps its number"
target="$work/target"
mkdir -p "$target/var/lib/dpkg/info" "$target/var/lib/dpkg/updates"
touch "$target/var/lib/dpkg/status"
# Maintainer scripts run outside a chroot, with DPKG_ROOT naming the target.
dpkg_target() { dpkg --root="$target" --force-script-chrootless --force-not-root --log=/dev/null "$@" >/dev/null; }
dpkg_target -i "$deb"
store="$target/var/lib/serialno/registry"
[ -d "$store" ] || fail "installing made no store folder"
[ "$(stat -c %a "$store")" = 755 ] || fail "store folder mode $(stat -c %a "$store")"
[ "$(id -u)" -ne 0 ] || [ "$(stat -c %U:%G "$store")" = root:root ] || fail "store not owned by root"
run_twice "$target/usr/bin/serialno" "$store"
cp "$work/second.txt" "$work/installed.txt"
for removal in --remove --purge; do
  dpkg_target "$removal" serialno
  [ ! -e "$target/usr/bin/serialno" ] || fail "$removal left the program"
  cmp -s "$store/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV/EncodedSerialNumber" "$work/value.after-first" ||
    fail "$removal lost the stored serial number"
  dpkg_target -i "$deb"
  SERIALNO_REGISTRY_ROOT=$store "$target/usr/bin/serialno" "$work/reinstalled.txt" ||
    fail "run after $removal and reinstall: status $?"
  cmp -s "$work/installed.txt" "$work/reinstalled.txt" || fail "$removal and reinstall changed the serial number"
done

echo "-- the manual page renders without warnings"
warnings=$(MANWIDTH=80 man --warnings -l "$work/root/usr/share/man/man1/serialno.1" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man -l: $warnings"
MANWIDTH=80 man -l "$work/root/usr/share/man/man1/serialno.1" 2>/dev/null | grep -q "serialno $(dpkg-deb -f "$deb" Version)" ||
  fail "the manual page does not name the version"
echo "ok"
