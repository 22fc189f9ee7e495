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
trap 'rm -rf "$work"; wine reg delete "HKLM\\SOFTWARE\\MICROSOFT\\KIRV" /f /reg:32 >/dev/null 2>&1' EXIT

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
# Wine's own errors too, so that a case failing before the program ran tells
# why: at -all Wine says nothing of it, and when it cannot map the program it
# hands it to start.exe, which fails with status 1 and says so on standard
# output.
# ("-all" first keeps Debian's wine wrapper from adding its wine32 hint.)
export WINEDEBUG=-all,err+all
wine_lines='^([0-9a-f]{4}:(err|fixme|warn|trace):|wine: |wine client error)'
run() { (cd "$work" && LANG=$locale LC_ALL=$locale wine "$program" "$1" >"$work/.out" 2>"$work/.err"); }
failures=0
fail() {
  echo "FAIL ($1, '$2'): $3"
  echo "  the program's standard error: $(grep -Ev "$wine_lines" "$work/.err")"
  echo "  Wine's errors: $(grep -E "$wine_lines" "$work/.err")"
  # Where Wine's start.exe says that it could not start the program at all.
  echo "  standard output: $(cat "$work/.out")"
  echo "  the folder holds: $(find "$work" -mindepth 1 -printf '%P ')"
  failures=$((failures + 1))
}

for entry in "${cases[@]}"; do
  IFS='|' read -r locale name decoy <<<"$entry"
  failures_before=$failures
  rm -rf "${work:?}"/*
  mkdir -p "$(dirname "$work/$decoy")"
  echo decoy >"$work/$decoy"
  run "$name"
  status=$?
  [ "$status" -eq 0 ] || fail "$locale" "$name" "status $status"
  if [ ! -f "$work/$name" ] || [[ ! $(cat "$work/$name") =~ $serial_line ]]; then
    fail "$locale" "$name" "no report at the exact name"
  fi
  [ "$(cat "$work/$decoy")" = decoy ] || fail "$locale" "$name" "the decoy $decoy was written"

  # Where it cannot be written, the message names the path as given, in UTF-8.
  run "missing\\$name"
  status=$?
  [ "$status" -eq 2 ] || fail "$locale" "missing\\$name" "status $status"
  grep -qF "Write output file 'missing\\$name' Error" "$work/.err" ||
    fail "$locale" "missing\\$name" "no message naming the path"
  [ "$failures" -gt "$failures_before" ] || echo "ok: $locale $name"
done
exit $((failures > 0))
