#!/usr/bin/env bash
# Runs serialno.exe under Wine, as an administrator would, with report names
# that a legacy ANSI code page cannot hold, under several locales (Wine's ANSI
# code page follows LANG). Passes when every report lands at exactly the name
# given, a look-alike decoy stays untouched, and a name that cannot be
# written is told on standard error as it was given.
# Usage: report-paths-Win32.sh PROGRAM; Wine's prefix from the environment.
set -uo pipefail
program=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"; wine reg delete "HKLM\\SOFTWARE\\MICROSOFT\\KIRV" /f /reg:64 >/dev/null 2>&1' EXIT

# locale, report name, a decoy that a best-fit mapping of the name would hit
cases=(
  "pl_PL.UTF-8|raport-łódź.txt|raport-lódz.txt"
  "en_US.UTF-8|ｒｅｐｏｒｔ.ｔｘｔ|report.txt"
  "ja_JP.UTF-8|a¥b.txt|a/b.txt"
  "zh_CN.UTF-8|报告-é.txt|??-e.txt"
  "en_US.UTF-8|報告.txt|??.txt"
  "pl_PL.UTF-8|😀.txt|??.txt"
)
serial_line=$'^SerialNo = [0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\r$'
failures=0
fail() { echo "FAIL ($1, '$2'): $3"; failures=$((failures + 1)); }

for entry in "${cases[@]}"; do
  IFS='|' read -r locale name decoy <<<"$entry"
  rm -rf "${work:?}"/*
  mkdir -p "$(dirname "$work/$decoy")"
  echo decoy >"$work/$decoy"
  (cd "$work" && LANG=$locale LC_ALL=$locale wine "$program" "$name" >"$work/.out" 2>"$work/.err")
  status=$?
  [ "$status" -eq 0 ] || fail "$locale" "$name" "status $status: $(cat "$work/.err")"
  [ -f "$work/$name" ] && [[ $(cat "$work/$name") =~ $serial_line ]] ||
    fail "$locale" "$name" "no report at the exact name; folder holds: $(ls -A "$work" | tr '\n' ' ')"
  [ "$(cat "$work/$decoy")" = decoy ] || fail "$locale" "$name" "the decoy $decoy was written"

  # Where it cannot be written, the message names the path as given, in UTF-8.
  (cd "$work" && LANG=$locale LC_ALL=$locale wine "$program" "missing\\$name" >"$work/.out" 2>"$work/.err")
  status=$?
  [ "$status" -eq 2 ] || fail "$locale" "missing\\$name" "status $status"
  grep -qF "Write output file 'missing\\$name' Error" "$work/.err" ||
    fail "$locale" "missing\\$name" "standard error: $(cat "$work/.err")"
  [ "$failures" -gt 0 ] || echo "ok: $locale $name"
done
exit $((failures > 0))
