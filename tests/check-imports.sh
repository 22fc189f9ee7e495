#!/usr/bin/env bash
# Passes when the Windows program imports only DLLs that every Windows has,
# so the one file runs on a clean machine.
# Usage: check-imports.sh PROGRAM [DLL...], the DLLs (without .dll) allowed
# beside the ones every program may import.
set -euo pipefail
program=$1
shift
extra=
[ $# -eq 0 ] || extra=$(printf '|%s' "$@")
allowed="^(kernel32|advapi32|ole32|msvcrt$extra)\\.dll\$"
dlls=$(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^\s*DLL Name: //p')
[ -n "$dlls" ] || { echo "no import table read from $program"; exit 1; }
status=0
while read -r dll; do
  if [[ ${dll,,} =~ $allowed ]]; then
    echo "ok: $dll"
  else
    echo "not a Windows system DLL: $dll"
    status=1
  fi
done <<<"$dlls"
exit $status
