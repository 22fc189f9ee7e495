# shellcheck shell=bash
# Sourced by the system tests: one prologue (a scratch folder, guests and
# folder gone on exit however the script ends, the package to test) and named
# scenarios, each telling its own result, so one failure hides no other.

# system_test_prologue PREFIX [DEB]: sets `work` (a new folder under
# /var/tmp, removed on exit) and `deb` (DEB, or the package built into
# build/packages). Needs guests.sh sourced first.
system_test_prologue() {
  local prefix=$1
  work=$(mktemp -d "/var/tmp/$prefix.XXXXXX")
  trap 'stop_guests; rm -rf "$work"' EXIT
  # A signal ends the script through its exit trap too.
  trap 'exit 1' INT TERM HUP
  deb=${2:-}
  if [ -z "$deb" ]; then
    . scripts/steps.sh
    step "building the package (build-deb.sh)" env DEB_BUILD_OPTIONS=nocheck bash scripts/build-deb.sh build/packages
    deb=$(find build/packages -maxdepth 1 -name 'serialno_*_amd64.deb' | sort | tail -n 1)
  fi
  deb=$(realpath "$deb")
}

# A failure inside a scenario: says why and ends that scenario only.
fail() {
  echo "FAIL: $*"
  return 1
}

SCENARIOS_PASSED=0
SCENARIOS_FAILED=0
FAILED_SCENARIOS=()

# scenario NAME FUNCTION [ARGS...]: runs FUNCTION in a subshell that stops at
# its first failing command, and tells NAME's result. (Run as the condition of
# an if or an ||, the subshell would ignore set -e.)
scenario() {
  local name=$1 status
  shift
  echo "== $name"
  set +e
  (
    set -e
    "$@"
  )
  status=$?
  set -e
  if [ "$status" -eq 0 ]; then
    echo "ok: $name"
    SCENARIOS_PASSED=$((SCENARIOS_PASSED + 1))
  else
    echo "not ok: $name"
    SCENARIOS_FAILED=$((SCENARIOS_FAILED + 1))
    FAILED_SCENARIOS+=("$name")
  fi
}

# The run's end: how many passed and failed; non-zero when any failed.
scenarios_end() {
  local name
  for name in "${FAILED_SCENARIOS[@]}"; do echo "failed: $name"; done
  echo "scenarios: $SCENARIOS_PASSED passed, $SCENARIOS_FAILED failed"
  [ "$SCENARIOS_FAILED" -eq 0 ]
}
