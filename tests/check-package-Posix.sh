#!/usr/bin/env bash
# Builds the Debian packages as the README's package command does and judges
# them: version and maintainer in one place each, the .changes and .buildinfo
# beside the .deb, lintian --pedantic with no error or warning and no
# override, a program linked against the shared C library and hardened as
# hardening-check reads it, a manual page mandoc accepts, a boot unit
# systemd-analyze rates, and, installed into a scratch root with dpkg --root,
# an enabled unit, the store's folders, no number made by the install, a
# working program, a number kept across remove, purge and reinstall, an
# administrator's folder modes kept across them, the boot report gone with
# the package, while purging an empty store leaves nothing behind.
# Usage: check-package-Posix.sh BUILD VERSION   (works in BUILD/package-check)
set -euo pipefail
build=$1
version=$2
repo=$(cd "$(dirname "$0")/.." && pwd)
# Kept after the run, for a look at what failed; the next run starts afresh.
work=$build/package-check
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
fail() { echo "FAIL: $*"; exit 1; }

echo "-- one version, one maintainer"
changelog=$(dpkg-parsechangelog -l "$repo/debian/changelog" -S Version)
[ "$changelog" = "$version" ] || fail "debian/changelog says $changelog, CMake says $version"
maintainer=$(sed -n 's/^Maintainer: //p' "$repo/debian/control")
signer=$(dpkg-parsechangelog -l "$repo/debian/changelog" -S Maintainer)
[ "$signer" = "$maintainer" ] || fail "changelog signed by $signer, debian/control names $maintainer"

echo "-- dpkg-buildpackage"
DEB_BUILD_OPTIONS=nocheck bash "$repo/scripts/build-deb.sh" "$work/out" | sed 's/^/   /'
deb="$work/out/serialno_${version}_amd64.deb"
[ -f "$deb" ] || fail "no $(basename "$deb")"
for built in "serialno-dbgsym_${version}_amd64.deb" "serialno_${version}_amd64.changes" \
  "serialno_${version}_amd64.buildinfo"; do
  [ -f "$work/out/$built" ] || fail "no $built beside the package"
done

echo "-- lintian --pedantic, with nothing overridden"
[ ! -e "$repo/debian/serialno.lintian-overrides" ] || fail "debian/serialno.lintian-overrides is back"
lintian --pedantic --tag-display-limit 0 "$deb" 2>/dev/null | tee "$work/lintian" | sed 's/^/   /'
! grep -E '^[EW]: ' "$work/lintian" >/dev/null || fail "lintian found errors or warnings"

echo "-- contents"
dpkg-deb -x "$deb" "$work/root"
for path in usr/bin/serialno usr/share/man/man1/serialno.1.gz lib/systemd/system/serialno.service \
  usr/share/doc/serialno/copyright usr/share/doc/serialno/changelog.gz; do
  [ -e "$work/root/$path" ] || fail "no /$path in the package"
done
[ ! -e "$work/root/usr/share/lintian/overrides" ] || fail "the package ships lintian overrides"

echo "-- the program: the shared C library, hardened"
program="$work/root/usr/bin/serialno"
readelf -l "$program" | grep -q "Requesting program interpreter: /lib64/ld-linux-x86-64.so.2" ||
  fail "no dynamic loader named: $(file -b "$program")"
readelf -d "$program" | grep -q "(NEEDED).*\[libc\.so\.6\]" || fail "libc.so.6 is not needed"
dpkg-deb -f "$deb" Depends | grep -q "libc6 (>= " || fail "Depends has no libc6 from dpkg-shlibdeps"
readelf -d "$program" | grep -q "BIND_NOW" || fail "no immediate binding"
readelf -l "$program" | grep -q "GNU_RELRO" || fail "no RELRO"
# bookworm's dpkg-buildflags give no control-flow protection, so that one is not asked for.
hardening-check --nocfprotection "$program" >"$work/hardening" || fail "hardening-check: $(cat "$work/hardening")"
for feature in "Position Independent Executable" "Stack protected" "Fortify Source functions" \
  "Read-only relocations" "Immediate binding"; do
  grep -q "^ $feature: yes" "$work/hardening" || fail "hardening-check: $(grep "$feature" "$work/hardening")"
done
sed 's/^/   /' "$work/hardening"

echo "-- the manual page"
zcat "$work/root/usr/share/man/man1/serialno.1.gz" >"$work/serialno.1"
mandoc -T lint -W warning "$work/serialno.1" || fail "mandoc -T lint"
warnings=$(MANWIDTH=80 man --warnings -l "$work/serialno.1" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man -l: $warnings"
MANWIDTH=80 man -l "$work/serialno.1" 2>/dev/null >"$work/serialno.txt"
grep -q "serialno $version" "$work/serialno.txt" || fail "the manual page does not name the version"
! grep -n '.\{81\}' "$work/serialno.1" "$work/serialno.txt" || fail "manual page lines over 80 columns"
# Its sections in the order man-pages(7) gives them.
canonical=(NAME SYNOPSIS CONFIGURATION DESCRIPTION OPTIONS EXIT_STATUS RETURN_VALUE ERRORS ENVIRONMENT FILES
  ATTRIBUTES VERSIONS STANDARDS HISTORY NOTES CAVEATS BUGS EXAMPLES AUTHORS REPORTING_BUGS COPYRIGHT SEE_ALSO)
rest=" ${canonical[*]} "
for section in $(sed -n 's/^\.SH //p' "$work/serialno.1" | tr -d '"' | tr ' ' _); do
  [[ $rest == *" $section "* ]] || fail "section $section is out of man-pages(7) order (or unknown)"
  rest=${rest#*" $section "}
  rest=" $rest"
done

echo "-- the boot unit"
systemd-analyze security --offline=true --threshold=20 "$work/root/lib/systemd/system/serialno.service" |
  tail -n 1 | sed 's/^/   /'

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
  sed "s/^/   /" "$work/second.txt"
}
run_twice "$program" "$work/registry"

echo "-- installed with dpkg --root; removed, purged and installed again"
target="$work/target"
mkdir -p "$target/var/lib/dpkg/info" "$target/var/lib/dpkg/updates"
touch "$target/var/lib/dpkg/status"
# Maintainer scripts run outside a chroot, with DPKG_ROOT naming the target.
# The target holds no system, so the shared libraries the package depends on
# are this machine's (piuparts and the system test install them for real).
dpkg_target() {
  dpkg --root="$target" --force-script-chrootless --force-not-root --force-depends --log=/dev/null "$@" \
    >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg $*"; }
}
dpkg_target -i "$deb"
store="$target/var/lib/serialno/registry"
value="$store/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV/EncodedSerialNumber"
[ -d "$(dirname "$value")" ] || fail "installing made no store folders"
[ "$(stat -c %a "$store")" = 755 ] || fail "store folder mode $(stat -c %a "$store")"
[ ! -e "$value" ] || fail "installing made a serial number"
[ -L "$target/etc/systemd/system/multi-user.target.wants/serialno.service" ] ||
  fail "the unit is not enabled"
run_twice "$target/usr/bin/serialno" "$store"
cp "$work/second.txt" "$work/installed.txt"
# An administrator who keeps users from listing the store (see the README).
chmod 0711 "$target/var/lib/serialno" "$(dirname "$value")"
modes_kept() {  # WHEN
  local folder
  for folder in "$target/var/lib/serialno" "$(dirname "$value")"; do
    [ "$(stat -c %a "$folder")" = 711 ] || fail "$1 set ${folder#"$target"} to $(stat -c %a "$folder")"
  done
}
dpkg_target -i "$deb"
modes_kept "a reinstall"
report="$target/run/serialno/serialno.txt"
for removal in --remove --purge; do
  # What the unit would have left at boot.
  mkdir -p "$(dirname "$report")"
  cp "$work/installed.txt" "$report"
  dpkg_target "$removal" serialno
  [ ! -e "$target/usr/bin/serialno" ] || fail "$removal left the program"
  [ ! -e "$report" ] || fail "$removal left the boot report"
  cmp -s "$value" "$work/value.after-first" || fail "$removal lost the stored serial number"
  dpkg_target -i "$deb"
  modes_kept "$removal and a reinstall"
  SERIALNO_REGISTRY_ROOT=$store "$target/usr/bin/serialno" "$work/reinstalled.txt" ||
    fail "run after $removal and reinstall: status $?"
  cmp -s "$work/installed.txt" "$work/reinstalled.txt" || fail "$removal and reinstall changed the serial number"
done
rm "$value"
dpkg_target --purge serialno
[ ! -e "$target/var/lib/serialno" ] || fail "purging an empty store left $(find "$target/var/lib/serialno")"
echo "ok"
