#!/usr/bin/env bash
# Runs the POSIX and the Windows programs on the same stored values and passes
# when every report and status says the same (line ends aside), and when the
# Windows programs read the view earlier versions kept the value in as POSIX
# reads its store. A value is a
# text and how its data end: with one NUL, with none, or with one stray byte
# after the text's last character (an odd byte count in the Windows registry,
# where the text is UTF-16). The Windows programs run where the ANSI code page
# is 1252, whose best-fit mapping would turn the look-alikes below into ASCII.
# Usage: parity.sh POSIX_PROGRAM PUT_STORED_VALUE WINDOWS_PROGRAM...
# It runs some three hundred Wine programs in a Wine session of its own, away
# from the suites of the shared one.
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/wine-session.sh
. "$repo/scripts/wine-session.sh" || exit 1
native=$(realpath "$1")
put_value=$(realpath "$2")
shift 2
windows_programs=()
for program in "$@"; do windows_programs+=("$(realpath "$program")"); done
work=$(mktemp -d)
# The value in both registry views: where the program keeps it (32-bit) and
# where earlier versions kept it (64-bit), which a run would read when the
# other holds nothing.
forget_stored() {
  wine reg delete "HKLM\\SOFTWARE\\MICROSOFT\\KIRV" /f /reg:32 >/dev/null 2>&1
  wine reg delete "HKLM\\SOFTWARE\\MICROSOFT\\KIRV" /f /reg:64 >/dev/null 2>&1
}
trap 'rm -rf "$work"; end_wine_session' EXIT
legacy_locale=en_US.UTF-8

guid="{0123ABCD-4567-89EF-0123-456789ABCDEF}"
# text | end of the data: nul, none, or a stray byte in hex
values=(
  "$guid|nul"
  "{0123abcd-4567-89ef-0123-456789abcdef}|nul"
  "0123ABCD-4567-89EF-0123-456789ABCDEF|nul"
  "{0123ABCD-4567-89EF-0123-456789ABCDE}|nul"
  "{0123ABCD-4567-89EF-0123-456789ABCDEF0}|nul"
  " $guid|nul"
  "$guid |nul"
  "{0123ABCD-4567-89EF-0123-456789ABCDEG}|nul"
  "Microsoft.XMLHTTP|nul"
  "|nul"
  # Look-alikes: fullwidth forms, a Latin letter with a macron, an emoji.
  "｛０１２３ＡＢＣＤ－４５６７－８９ＥＦ－０１２３－４５６７８９ＡＢＣＤＥＦ｝|nul"
  "{０１２３ABCD-4567-89EF-0123-456789ABCDEF}|nul"
  "{0123ĀBCD-4567-89EF-0123-456789ABCDEF}|nul"
  "{0123ABCD-4567-89EF-0123-456789ABCDE😀}|nul"
  # Data that do not end as a writer should end them.
  "$guid|none"
  "$guid|00"
  "$guid|41"
  "{0123ABCD-4567-89EF-0123-456789ABCDE|46"
)
serial_line='^SerialNo = [0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$'

hex() { od -An -v -tx1 | tr -d ' \n'; }
unhex() { printf '%b' "$(sed 's/../\\x&/g')"; }
# The value's data in each store's encoding, as hex.
data_hex() {
  local text=$1 end=$2 encoding=$3 nul
  nul=$([ "$encoding" = UTF-8 ] && echo 00 || echo 0000)
  printf '%s' "$(printf '%s' "$text" | iconv -f UTF-8 -t "$encoding" | hex)"
  case $end in
    nul) printf '%s' "$nul" ;;
    none) ;;
    *) printf '%s' "$end" ;;
  esac
}

failures=0
for value in "${values[@]}"; do
  text=${value%|*}
  end=${value##*|}
  root="$work/root"
  rm -rf "$root" "$work/native.txt"
  mkdir -p "$root/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV"
  { printf 'REG_SZ\n'; data_hex "$text" "$end" UTF-8 | unhex; } \
    >"$root/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV/EncodedSerialNumber"
  SERIALNO_REGISTRY_ROOT="$root" "$native" "$work/native.txt" 2>/dev/null
  native_status=$?
  native_line=$(cat "$work/native.txt")

  for windows in "${windows_programs[@]}"; do
    # The store's own view: the same report and status as POSIX. The view
    # earlier versions kept it in, with nothing in the store's: a number POSIX
    # reports is reported alike; anything else is no number, and the run
    # makes one. "new": any serial number line.
    for view in own earlier; do
      options=()
      expected_status=$native_status expected_line=$native_line
      if [ -z "$text" ]; then expected_line=new; fi
      if [ "$view" = earlier ]; then
        options=(--earlier-view)
        if [ "$native_status" != 0 ]; then expected_status=0 expected_line=new; fi
      fi
      rm -f "$work/windows.txt"
      forget_stored
      put_status=0
      wine "$put_value" "${options[@]}" "$(data_hex "$text" "$end" UTF-16LE)" 2>"$work/put.err" ||
        put_status=$?
      if [ "$put_status" != 0 ]; then
        echo "FAIL: could not store '$text' ($end): status $put_status: $(cat "$work/put.err")"
        failures=$((failures + 1))
        continue
      fi
      (cd "$work" && LANG=$legacy_locale LC_ALL=$legacy_locale wine "$windows" windows.txt 2>"$work/windows.err")
      windows_status=$?
      windows_line=$(tr -d '\r' <"$work/windows.txt")
      if [ "$expected_line" = new ]; then
        same=$([[ $windows_line =~ $serial_line ]] && echo yes)
      else
        same=$([ "$expected_line" = "$windows_line" ] && echo yes)
      fi
      if [ "$same" = yes ] && [ "$windows_status" = "$expected_status" ]; then
        echo "same:      '$text' ($end), $(basename "$windows"), $view view -> $windows_line (status $windows_status)"
      else
        echo "DIFFERENT: '$text' ($end), $(basename "$windows"), $view view"
        echo "  POSIX   ($native_status): $native_line"
        echo "  Windows ($windows_status): $windows_line"
        echo "  Windows's standard error: $(cat "$work/windows.err")"
        failures=$((failures + 1))
      fi
    done
  done
done
exit $((failures > 0))
