#!/usr/bin/env bash
# Passes when a Wine session (scripts/wine-session.sh) starts only with a
# prefix that works, and otherwise fails with Wine's own reason, rather than
# letting the suites blame the program for every run that Wine could not
# start. Wine is made to fail to make the prefix by asking for a 32-bit one,
# which this 64-bit Wine cannot run the program in.
# Usage: wine-session-Win32.sh
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "FAIL: $*"; exit 1; }
session="$repo/scripts/wine-session.sh"

output=$(bash -c '. "$1" || exit 1
  [ -e "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" ] && wine cmd /c exit
  status=$?
  end_wine_session
  exit "$status"' _ "$session" 2>&1) || fail "a session did not start: $output"
echo "ok: a session starts with a working prefix"

output=$(WINEARCH=win32 bash -c '. "$1" && echo "sourced"' _ "$session" 2>&1)
status=$?
if [ "$status" -eq 0 ] || grep -qx sourced <<<"$output"; then
  fail "a session with a prefix that cannot run the program started (status $status): $output"
fi
grep -qF "wine-session: Wine could not make a working prefix" <<<"$output" ||
  fail "the failed session did not say why: $output"
grep -q "32-bit" <<<"$output" || fail "Wine's own reason was not shown: $output"
echo "ok: a session whose prefix does not work fails and tells Wine's reason"
