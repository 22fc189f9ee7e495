#!/usr/bin/env bash
# Builds both builds and runs every suite; exits non-zero if anything fails,
# and then says in which part.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
. scripts/steps.sh
part="installing what the suites need"
wine_session=""
ended() {
  local status=$?
  [ -z "$wine_session" ] || end_wine_session
  [ "$status" -eq 0 ] || echo "test.sh: failed (status $status) in: $part" >&2
}
trap ended EXIT
# Starts the next part, by name.
section() {
  part=$1
  echo "== $1"
}
need_packages "${NATIVE_PACKAGES[@]}" "${DEBIAN_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}"
need_locales "${TEST_LOCALES[@]}"

section "Shell scripts (shellcheck)"
need_packages "${SCRIPT_CHECK_PACKAGES[@]}"
bash tests/check-shell-scripts.sh

section "POSIX build"
cmake --preset native
cmake --build --preset native
ctest --preset native
bash tests/check-run-script.sh

section "The package script with a failing test planted among the package's suites"
bash tests/check-package-script.sh

section "POSIX build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset sanitize
cmake --build --preset sanitize
ctest --preset sanitize

section "Fuzzing what the store reads (libFuzzer)"
need_packages "${FUZZ_PACKAGES[@]}"
cmake --preset fuzz
cmake --build --preset fuzz
# New inputs go to a scratch folder; the seed corpus in the repo stays as it is.
findings=$(mktemp -d)
mkdir "$findings/corpus"
if build/fuzz/bin/serialno_store_fuzzer -max_total_time="${FUZZ_SECONDS:-30}" -seed=1 \
    -artifact_prefix="$findings/" "$findings/corpus" tests/fuzz/corpus >"$findings/log" 2>&1; then
  grep '^Done' "$findings/log"
  rm -rf "$findings"
else
  tail -n 60 "$findings/log"
  echo "The fuzzer found a fault; its input is kept in $findings"
  exit 1
fi

section "Windows build, tested under Wine"
cmake --preset windows
cmake --build --preset windows
. scripts/wine-session.sh
wine_session=yes
ctest --preset windows
end_wine_session
wine_session=""

# The package both system tests install (its suites ran above).
part="building the package the system tests install"
rm -rf build/system-test
step "building the package the system tests install" \
  env DEB_BUILD_OPTIONS=nocheck bash scripts/build-deb.sh build/system-test
deb=$(ls build/system-test/serialno_*_amd64.deb)

section "The Debian package on real systems: piuparts, and booted with systemd-nspawn"
bash scripts/test-debian-system.sh "$deb"

section "A fleet of booted guests, deployed and collected by Ansible over SSH"
bash scripts/test-fleet.sh "$deb"
