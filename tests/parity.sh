#!/usr/bin/env bash
# Runs the POSIX and the Windows program on the same stored texts and passes
# when every pair of reports says the same (line ends aside).
# Usage: parity.sh POSIX_PROGRAM WINDOWS_PROGRAM; Wine's prefix from the environment.
set -uo pipefail
native=$1
windows=$2
work=$(mktemp -d)
trap 'rm -rf "$work"; wine reg delete "HKLM\\SOFTWARE\\MICROSOFT\\KIRV" /f /reg:64 >/dev/null 2>&1' EXIT

texts=(
  "{0123ABCD-4567-89EF-0123-456789ABCDEF}"
  "{0123abcd-4567-89ef-0123-456789abcdef}"
  "0123ABCD-4567-89EF-0123-456789ABCDEF"
  "{0123ABCD-4567-89EF-0123-456789ABCDE}"
  "{0123ABCD-4567-89EF-0123-456789ABCDEF0}"
  " {0123ABCD-4567-89EF-0123-456789ABCDEF}"
  "{0123ABCD-4567-89EF-0123-456789ABCDEF} "
  "{0123ABCD-4567-89EF-0123-456789ABCDEG}"
  "Microsoft.XMLHTTP"
  ""
)
serial_line='^SerialNo = [0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$'

failures=0
for text in "${texts[@]}"; do
  root="$work/root"
  rm -rf "$root" "$work/native.txt" "$work/windows.txt"
  mkdir -p "$root/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV"
  printf 'REG_SZ\n%s\0' "$text" >"$root/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV/EncodedSerialNumber"
  SERIALNO_REGISTRY_ROOT="$root" "$native" "$work/native.txt" 2>/dev/null
  native_status=$?

  wine reg delete "HKLM\\SOFTWARE\\MICROSOFT\\KIRV" /f /reg:64 >/dev/null 2>&1
  wine reg add "HKLM\\SOFTWARE\\MICROSOFT\\KIRV" /v EncodedSerialNumber /t REG_SZ /d "$text" /f /reg:64 >/dev/null 2>&1
  (cd "$work" && wine "$windows" windows.txt 2>/dev/null)
  windows_status=$?

  native_line=$(cat "$work/native.txt")
  windows_line=$(tr -d '\r' <"$work/windows.txt")
  if [ -z "$text" ]; then
    # Nothing stored: each build makes its own new serial number.
    same=$([[ $native_line =~ $serial_line && $windows_line =~ $serial_line ]] && echo yes)
  else
    same=$([ "$native_line" = "$windows_line" ] && echo yes)
  fi
  if [ "$same" = yes ] && [ "$native_status" = "$windows_status" ]; then
    echo "same:      '$text' -> $native_line (status $native_status)"
  else
    echo "DIFFERENT: '$text'"
    echo "  POSIX   ($native_status): $native_line"
    echo "  Windows ($windows_status): $windows_line"
    failures=$((failures + 1))
  fi
done
exit $((failures > 0))
