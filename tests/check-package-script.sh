#!/usr/bin/env bash
# Passes when the README's package command says why a package build failed:
# in a copy of the checkout with one failing test planted among the
# package's suites, scripts/package.sh exits non-zero, names the step that
# failed and the planted test, shows that test's last lines, and says where
# the build's whole log is kept (which holds them too).
# Usage: check-package-script.sh   (a whole package build: some minutes)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
kept=""
step_log=""
trap 'rm -rf "$work" ${kept:+"$kept"} ${step_log:+"$step_log"}' EXIT
fail() {
  echo "FAIL: $*"
  sed 's/^/  package.sh: /' "$work/said"
  exit 1
}
mkdir "$work/checkout"
tar -C "$repo" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/checkout" -xf -
cat >>"$work/checkout/tests/CMakeLists.txt" <<'PLANTED'
add_test(NAME planted_failure COMMAND sh -c "echo 'the planted test ends here'; exit 1")
PLANTED
status=0
DEB_BUILD_OPTIONS="parallel=${PACKAGE_CHECK_JOBS:-4}" bash "$work/checkout/scripts/package.sh" \
  >"$work/said" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "package.sh exited 0 with a failing test"
grep -qF "package.sh: the Debian package's build (build-deb.sh) failed" "$work/said" ||
  fail "the failed step is not named"
grep -qF "FAILED: planted_failure" "$work/said" || fail "the failing test is not named"
grep -qF "| the planted test ends here" "$work/said" || fail "the test's last lines are not shown"
step_log=$(sed -n 's/^package\.sh: the whole output of .* is kept in //p' "$work/said")
kept=$(sed -n 's/.*its whole log is kept in \([^,]*\)\/build\.log,.*/\1/p' "$work/said")
if [ -z "$kept" ] || ! grep -qF "the planted test ends here" "$kept/build.log"; then
  fail "the build's whole log is not kept"
fi
if [ -z "$step_log" ] || [ ! -s "$step_log" ]; then fail "the step's whole output is not kept"; fi
if grep -E 'FAILED: ' "$work/said" | grep -vqF "FAILED: planted_failure"; then
  fail "tests other than the planted one failed"
fi
echo "ok: package.sh names the failed step and the planted failing test, with its last lines"
