#!/usr/bin/env bash
# Passes when the sourced Wine session leaves its caller's traps as they were,
# says Windows 10 (which the MSI needs; a new Wine 8 prefix says Windows 7),
# and end_wine_session removes the session's prefix.
# Usage: check-wine-session.sh WINE_SESSION_SCRIPT
set -euo pipefail
output=$(bash -c '
  set -eu
  trap "echo the caller ends" EXIT
  trap "echo the caller is interrupted" INT
  before=$(trap -p)
  . "$1"
  after=$(trap -p)
  if [ "$after" != "$before" ]; then
    echo "the session changed the traps to: $after"
    exit 1
  fi
  prefix=$WINEPREFIX
  [ -d "$prefix/drive_c" ] || { echo "no prefix made at $prefix"; exit 1; }
  # The Windows the MSI installs on (a new prefix says Windows 7).
  nt="HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"
  said=$(wine reg query "$nt" /v CurrentVersion; wine reg query "$nt" /v CurrentMajorVersionNumber) || true
  if ! grep -q "CurrentVersion *REG_SZ *10\.0" <<<"$said" ||
    ! grep -q "CurrentMajorVersionNumber *REG_DWORD *0xa" <<<"$said"; then
    echo "the session does not say Windows 10: $said"
    exit 1
  fi
  end_wine_session
  [ ! -e "$prefix" ] || { echo "end_wine_session left $prefix"; exit 1; }
' check-wine-session "$1") || { echo "$output"; exit 1; }
[ "$output" = "the caller ends" ] || { echo "unexpected: $output"; exit 1; }
echo "ok: the caller's traps kept, the session ended"
