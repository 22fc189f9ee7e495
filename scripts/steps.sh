# shellcheck shell=bash
# Sourced by the checkout's scripts: a step's output is kept in a file of its
# own and shown only when the step fails, so that a script's success output
# stays short and its failure says which step failed and why.
#   step "building the Windows program" cmake --build --preset windows
# A failed step: its name and status, the last lines of its output, and the
# file that keeps its whole output (never removed); the script then exits
# with the step's status. STEP_KEEP=FILE keeps a good step's output in FILE.
step() {
  local name=$1 log status=0
  shift
  log=$(mktemp "${TMPDIR:-/tmp}/serialno-step.XXXXXX")
  "$@" >"$log" 2>&1 </dev/null || status=$?
  if [ "$status" -eq 0 ]; then
    if [ -n "${STEP_KEEP:-}" ]; then mv "$log" "$STEP_KEEP"; else rm -f "$log"; fi
    return 0
  fi
  {
    echo "$(basename "$0"): $name failed (status $status); the last lines of its output:"
    tail -n "${STEP_LINES:-60}" "$log" | sed 's/^/  | /'
    echo "$(basename "$0"): the whole output of $name is kept in $log"
  } >&2
  exit "$status"
}
