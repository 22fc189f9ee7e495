#!/usr/bin/env bash
# Judges the Debian package on real systems made here from the package
# mirror this machine's apt uses, as named scenarios, each telling its own
# result: piuparts installs and purges it in a fresh bookworm chroot; the
# source builds in a clean bookworm root holding only build-essential and its
# Build-Depends, with and without the nocheck profile, into a source package
# without the checkout's build outputs, and lintian passes the .dsc and the
# .changes; the test that needs no booted system passes in a plain root; a bookworm root with
# systemd gets the package as an image builder would (no number may be made),
# and clones of it are booted with systemd-nspawn: each reports its own
# number in /run/serialno/serialno.txt before logins are allowed, a second
# boot the same one, a clone of a root that already had a number that
# number, and the README's mend by hand gives such a clone its own; an
# administrator's folder modes survive boots; a store that cannot
# be read fails the unit; apt-get remove takes the report away; and the
# package's autopkgtests pass in a booted guest.
# Usage: test-debian-system.sh [DEB]   (default: builds it into build/packages)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
. scripts/guests.sh
. scripts/scenarios.sh
need_packages "${DEBIAN_PACKAGES[@]}" "${DEBIAN_SYSTEM_PACKAGES[@]}"
system_test_prologue serialno-system "${1:-}"

mirror=$(debian_mirror)
echo "mirror: $mirror"
image="$work/image"
value=var/lib/serialno/registry/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV/EncodedSerialNumber
serial_line='^SerialNo = [0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$'

# Runs a command in ROOT with a /proc of its own, which goes with it.
in_root() {
  local root=$1
  shift
  unshare --mount --pid --fork --mount-proc="$root/proc" chroot "$root" "$@"
}

# Makes a fresh bookworm root at ROOT with debootstrap's extra ARGS; LOG keeps the output.
make_root() {
  local root=$1 log=$2
  shift 2
  debootstrap "$@" bookworm "$root" "$mirror" >"$log" 2>&1 ||
    { tail -n 20 "$log"; fail "debootstrap $*"; }
}

piuparts_passes() {
  piuparts --distribution=bookworm --mirror="$mirror main" --tmpdir="$work" "$deb" >"$work/piuparts.log" 2>&1 ||
    { tail -n 30 "$work/piuparts.log"; fail "piuparts"; }
  grep -E "PASS:" "$work/piuparts.log" | tail -n 1
}

# A root with build-essential only; the source goes to /build/serialno, with
# stand-ins for what builds and runs leave in a checkout.
build_root="$work/build-root"
leftovers=(build/native/CMakeCache.txt serialno.txt)
make_build_root() {
  make_root "$build_root" "$work/debootstrap-build.log" --variant=minbase --include=build-essential
  mkdir "$build_root/build"
  tar -C . --exclude=./build --exclude=./.git -cf - . | tar -C "$build_root/build" --one-top-level=serialno -xf -
  local leftover
  for leftover in "${leftovers[@]}"; do
    mkdir -p "$(dirname "$build_root/build/serialno/$leftover")"
    echo "left by a build" >"$build_root/build/serialno/$leftover"
  done
}

# Installs the Build-Depends the PROFILE (or none) leaves in, as apt-get
# build-dep reads them, and builds with DEB_BUILD_OPTIONS set to OPTIONS and
# dpkg-buildpackage's further ARGS; the log goes to LOG.
build_in_root() {
  local log=$1 profile=$2 options=$3
  shift 3
  local profiles=""
  [ -z "$profile" ] || profiles="--build-profiles=$profile"
  in_root "$build_root" sh -c "cd /build/serialno &&
    DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -q $profiles ./ &&
    DEB_BUILD_OPTIONS='$options' dpkg-buildpackage -us -uc $profiles $*" >"$log" 2>&1 ||
    { tail -n 40 "$log"; fail "the build failed"; }
  ls "$build_root/build"/serialno_*_amd64.deb >/dev/null || fail "no package was built"
}

builds_without_its_suites() {
  make_build_root
  build_in_root "$work/build-nocheck.log" nocheck "" -b
  # Neither built nor run: no test program, no ctest.
  ! grep -E "serialno_unit_tests|ctest" "$work/build-nocheck.log" >/dev/null ||
    fail "the nocheck build built or ran the suites"
  in_root "$build_root" dpkg-query -W libgtest-dev 2>/dev/null && fail "libgtest-dev was installed for nocheck"
  echo "built with the nocheck profile, without libgtest-dev and strace"
}

# The source package and the binaries at once, the suites run as many at a
# time as parallel= asks.
builds_and_passes_its_suites() {
  [ -d "$build_root/build/serialno" ] || make_build_root
  rm -f "$build_root/build"/serialno*_*
  local jobs=4
  build_in_root "$work/build-check.log" "" "parallel=$jobs"
  grep -E "tests passed" "$work/build-check.log" || fail "the build ran no suites"
  grep -E "ctest .*--parallel $jobs " "$work/build-check.log" || fail "ctest did not run $jobs suites at a time"
  # The strace fault tests ran on the package's dynamically linked program, not skipped.
  in_root "$build_root" sh -c "cd /build/serialno/build/debian && ./bin/serialno_e2e_tests \
    --gtest_filter='StoreFaultsPosixTest.*:FaultsPosixTest.AFirstRun*'" >"$work/faults.log" 2>&1 ||
    { cat "$work/faults.log"; fail "the fault tests failed"; }
  local test
  for test in StoreFaultsPosixTest.OnlyAValueAbsentAtOpenMayMakeANumber \
    StoreFaultsPosixTest.ASaveFlushesTheValueBeforeItsRenameAndTheFolderAfter \
    FaultsPosixTest.AFirstRunFlushesEveryFolderItMakes; do
    grep -F "[       OK ] $test" "$work/faults.log" || fail "$test did not pass (or was skipped)"
  done
}

# The source package holds what git tracks, and nothing a build left.
the_source_package_is_the_tree() {
  local source listed leftover
  source=$(ls "$build_root/build"/serialno_*.tar.xz) || fail "no source package was built"
  listed=$(tar -tf "$source" | sed -n 's|^serialno/||p')
  for leftover in "${leftovers[@]}"; do
    ! grep -qxF "$leftover" <<<"$listed" || fail "the source package holds $leftover"
  done
  ! grep -q '^build/' <<<"$listed" || fail "the source package holds build/"
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    local missing
    missing=$(git ls-files | grep -vxF '.gitignore' | grep -vxFf <(echo "$listed") || true)
    [ -z "$missing" ] || fail "the source package lacks: $missing"
  fi
  echo "$(basename "$source"): $(grep -vc '/$' <<<"$listed") files, $(du -k "$source" | cut -f1) KiB"
}

# lintian --pedantic on the source package and the whole upload, as on the
# .deb: no error, no warning, nothing overridden.
lintian_passes_the_upload() {
  local changes
  changes=$(ls "$build_root/build"/serialno_*_amd64.changes) || fail "no .changes was made"
  [ ! -e debian/source/lintian-overrides ] || fail "debian/source/lintian-overrides is there"
  lintian --pedantic --show-overrides --tag-display-limit 0 "${changes%_amd64.changes}.dsc" "$changes" \
    >"$work/lintian-upload.log" 2>&1 || { cat "$work/lintian-upload.log"; fail "lintian"; }
  ! grep -E '^[EWO]: ' "$work/lintian-upload.log" || fail "lintian found errors, warnings or overrides"
  echo "lintian: $(grep -c '^[IPX]: ' "$work/lintian-upload.log") notes, no error or warning"
}

make_image() {
  make_root "$image" "$work/debootstrap-image.log" --include=systemd,systemd-sysv,dbus
  cp "$deb" "$image/tmp/serialno.deb"
  in_root "$image" dpkg -i /tmp/serialno.deb >/dev/null
  rm "$image/tmp/serialno.deb"
  [ ! -e "$image/$value" ] || fail "installing into the image made a serial number"
  [ -L "$image/etc/systemd/system/multi-user.target.wants/serialno.service" ] || fail "the unit is not enabled"
  in_root "$image" systemd-analyze verify --man=no /lib/systemd/system/serialno.service ||
    fail "systemd-analyze verify"
  echo "verified: serialno.service"
}

# Copies the image to a clone named NAME (a folder under work).
clone() {
  [ -d "$image" ] || fail "no image to clone"
  cp -a "$image" "$work/$1"
}

# Boots the clone NAME and leaves it running until power_off: `inside` runs a
# command in it. A scenario runs in a subshell, whose guests the script's own
# exit trap does not know, so a scenario that fails powers its guest off itself.
boot() {
  local root=$work/$1
  start_guest "$root" "$work/boot-$1-$RANDOM.log" || fail "booting $1"
  trap 'stop_guest "$GUEST" "$GUEST_INIT"' EXIT
}
inside() { guest_run "$GUEST_INIT" "$@"; }
power_off() {
  stop_guest "$GUEST" "$GUEST_INIT"
  trap - EXIT
}

# The report of the clone just booted, after a run that went well.
booted_report() {
  if inside systemctl is-failed --quiet serialno; then
    fail "serialno failed: $(inside journalctl -u serialno --no-pager | tail -n 5)"
  fi
  [ "$(inside stat -c %a /run/serialno/serialno.txt)" = 644 ] || fail "the report is not readable by every user"
  inside cat /run/serialno/serialno.txt
}

# Boots NAME once and writes its report to WORK/NAME.report.
boot_and_report() {
  boot "$1"
  booted_report >"$work/$1.report"
  power_off
  grep -Eq "$serial_line" "$work/$1.report" || fail "$1 reported: $(cat "$work/$1.report")"
}

clones_have_their_own_numbers() {
  clone clone-a
  clone clone-b
  boot_and_report clone-a
  boot_and_report clone-b
  echo "clone a: $(cat "$work/clone-a.report")"
  echo "clone b: $(cat "$work/clone-b.report")"
  ! cmp -s "$work/clone-a.report" "$work/clone-b.report" || fail "two clones of one image have the same number"
}

a_second_boot_reports_the_same_number() {
  [ -s "$work/clone-a.report" ] || fail "clone a has not booted"
  cp "$work/clone-a.report" "$work/clone-a.first"
  boot_and_report clone-a
  cmp -s "$work/clone-a.report" "$work/clone-a.first" ||
    fail "a second boot reported $(cat "$work/clone-a.report"), the first $(cat "$work/clone-a.first")"
}

# An image captured after a number was stored passes it on, as the README warns.
a_clone_of_a_numbered_root_has_its_number() {
  [ -s "$work/clone-a.report" ] || fail "clone a has not booted"
  cp -a "$work/clone-a" "$work/clone-of-a"
  boot_and_report clone-of-a
  cmp -s "$work/clone-of-a.report" "$work/clone-a.report" ||
    fail "a clone of a numbered root reported $(cat "$work/clone-of-a.report"), not $(cat "$work/clone-a.report")"
}

# The README's mend for a clone captured with its master's number, run by hand on the clone.
a_mended_clone_has_a_number_of_its_own() {
  [ -d "$work/clone-of-a" ] || fail "there is no clone of a numbered root"
  boot clone-of-a
  inside rm "/$value"
  inside systemctl restart serialno
  inside cat /run/serialno/serialno.txt >"$work/mended.report"
  inside systemctl restart serialno
  booted_report >"$work/mended.again"
  power_off
  echo "mended clone: $(cat "$work/mended.report")"
  grep -Eq "$serial_line" "$work/mended.report" || fail "the mended clone reported: $(cat "$work/mended.report")"
  ! cmp -s "$work/mended.report" "$work/clone-a.report" || fail "the mended clone kept its master's number"
  cmp -s "$work/mended.report" "$work/mended.again" || fail "the mended clone's next run reported another number"
}

# On a real boot, the unit has its report before systemd-user-sessions.service
# starts to allow logins. Monotonic times are in microseconds since boot.
the_report_is_there_before_logins() {
  clone clone-logins
  boot clone-logins
  local reported allowed
  reported=$(inside systemctl show -P ActiveEnterTimestampMonotonic serialno.service)
  allowed=$(inside systemctl show -P ExecMainStartTimestampMonotonic systemd-user-sessions.service)
  booted_report >/dev/null
  echo "serialno.service done at ${reported} us, systemd-user-sessions.service started at ${allowed} us"
  echo "systemd-analyze security in the guest: $(inside systemd-analyze security serialno.service | tail -n 1)"
  power_off
  [ "${reported:-0}" -gt 0 ] || fail "serialno.service has no start time"
  [ "${allowed:-0}" -gt 0 ] || fail "systemd-user-sessions.service has no start time"
  [ "$reported" -le "$allowed" ] || fail "logins were allowed $((reported - allowed)) us before the report was there"
}

# A machine whose users may not list the store (README): the modes stay at
# every boot and every run of the unit.
an_administrators_modes_are_kept() {
  local folders=(/var/lib/serialno "/$(dirname "$value")") folder
  clone clone-modes
  chmod 0711 "${folders[@]/#/$work/clone-modes}"
  boot clone-modes
  booted_report >/dev/null
  inside systemctl restart serialno.service
  booted_report >/dev/null
  for folder in "${folders[@]}"; do
    [ "$(inside stat -c %a "$folder")" = 711 ] || fail "$folder is $(inside stat -c %a "$folder") after boot"
  done
  power_off
}

# A store that cannot be read (a file in the key's place): status 3, a failed unit.
an_unreadable_store_fails_the_unit() {
  clone clone-broken
  rmdir "$work/clone-broken/$(dirname "$value")"
  touch "$work/clone-broken/$(dirname "$value")"
  boot clone-broken
  inside systemctl is-failed --quiet serialno || fail "the unit did not fail"
  inside journalctl -u serialno --no-pager | grep -q "Write output file '/run/serialno/serialno.txt' Error" ||
    fail "the journal does not tell: $(inside journalctl -u serialno --no-pager | tail -n 5)"
  echo "report: $(inside cat /run/serialno/serialno.txt)"
  power_off
}

removing_takes_the_report_away() {
  clone clone-removed
  boot clone-removed
  booted_report >/dev/null
  inside env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q serialno >"$work/remove.log" 2>&1 ||
    { cat "$work/remove.log"; fail "apt-get remove"; }
  if inside test -e /run/serialno/serialno.txt; then fail "the report is still there"; fi
  inside test -f "/$value" || fail "removing lost the stored number"
  power_off
}

# The test that needs no booted system, in a minimal root no systemd runs in,
# by autopkgtest's chroot runner; the one that needs the boot unit is skipped.
autopkgtest_passes_without_a_booted_system() {
  local root=$work/plain-root source=$work/autopkgtest-plain
  make_root "$root" "$work/debootstrap-plain.log" --variant=minbase
  mkdir -p "$source"
  cp -a debian "$source/"
  # Status 2: a test was skipped, as the boot unit's must be here.
  local status=0
  autopkgtest "$deb" "$source" -- chroot "$root" >"$work/autopkgtest-plain.log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 2 ] ||
    { tail -n 40 "$work/autopkgtest-plain.log"; fail "autopkgtest: status $status"; }
  grep -E "^command-line +PASS" "$work/autopkgtest-plain.log" || fail "command-line did not pass"
  grep -E "^boot-unit +SKIP" "$work/autopkgtest-plain.log" || fail "boot-unit was not skipped"
}

# debian/tests, run by autopkgtest's null runner inside a booted guest against this very .deb.
autopkgtest_passes() {
  local guest=$work/clone-autopkgtest
  clone clone-autopkgtest
  in_root "$guest" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends autopkgtest \
    >"$work/autopkgtest-install.log" 2>&1 || { tail -n 20 "$work/autopkgtest-install.log"; fail "installing autopkgtest"; }
  mkdir -p "$guest/root/autopkgtest/source"
  cp -a debian "$guest/root/autopkgtest/source/"
  cp "$deb" "$guest/root/autopkgtest/"
  boot clone-autopkgtest
  inside autopkgtest "/root/autopkgtest/$(basename "$deb")" /root/autopkgtest/source -- null \
    >"$work/autopkgtest.log" 2>&1 || { tail -n 40 "$work/autopkgtest.log"; fail "autopkgtest"; }
  power_off
  local test
  for test in command-line boot-unit; do
    grep -E "^$test +PASS" "$work/autopkgtest.log" || fail "$test did not pass: $(tail -n 5 "$work/autopkgtest.log")"
  done
}

scenario "piuparts installs and purges the package" piuparts_passes
scenario "a clean root builds it with the nocheck profile" builds_without_its_suites
scenario "a clean root builds it and passes its suites" builds_and_passes_its_suites
scenario "the source package holds the tree and no build output" the_source_package_is_the_tree
scenario "lintian passes the .dsc and the .changes" lintian_passes_the_upload
scenario "the package's test without a booted system passes in a plain root" autopkgtest_passes_without_a_booted_system
scenario "an image gets the package as an image builder installs it" make_image
prepare_nspawn
scenario "clones of one image report their own numbers" clones_have_their_own_numbers
scenario "a second boot reports the same number" a_second_boot_reports_the_same_number
scenario "a clone of a numbered root reports that number" a_clone_of_a_numbered_root_has_its_number
scenario "a clone mended by hand as the README says has a number of its own" a_mended_clone_has_a_number_of_its_own
scenario "the report is there before logins are allowed" the_report_is_there_before_logins
scenario "an administrator's folder modes are kept" an_administrators_modes_are_kept
scenario "a store that cannot be read fails the unit" an_unreadable_store_fails_the_unit
scenario "apt-get remove takes the report away, the number stays" removing_takes_the_report_away
scenario "the package's autopkgtests pass in a booted guest" autopkgtest_passes
scenarios_end
