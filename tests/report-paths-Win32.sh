#!/usr/bin/env bash
# Runs serialno.exe under Wine, as an administrator would, with report names
# that a legacy ANSI code page cannot hold, under several locales (Wine's ANSI
# code page follows LANG). Passes when every report lands at exactly the name
# given, a look-alike decoy stays untouched, and a name that cannot be
# written is told on standard error as it was given; when a killed run's
# temporary file beside the report is removed only if this user owns it; and
# when a report in a folder that takes no new file is written in place only
# if it has no second link.
# Runs in a Wine session of its own, as the two builds' runs of it each do:
# its runs under other locales, and the store and files it leaves, are not
# met by the suites that share a prefix (in one with them, both failed while
# alone they passed).
# Usage: report-paths-Win32.sh PROGRAM
set -uo pipefail
program=$(realpath "$1")
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/wine-session.sh
. "$repo/scripts/wine-session.sh" || exit 1
work=$(mktemp -d)
full=$(mktemp -d)
trap 'umount "$full" 2>/dev/null; rm -rf "$work" "$full"; end_wine_session' EXIT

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
# A killed run's temporary file (its process id is no process's): removed
# when this user owns it, left when the host's "nobody" does, whom Wine
# shows as a user of their own. Changing a file's owner needs root.
locale=en_US.UTF-8
stale=.serialno.tmp-4000000000-0
for owner in "$(id -un)" nobody; do
  rm -rf "${work:?}"/*
  echo half >"$work/$stale"
  if ! chown "$owner" "$work/$stale" 2>/dev/null; then
    echo "skipped: a file cannot be given to $owner here"
    continue
  fi
  run report.txt
  status=$?
  [ "$status" -eq 0 ] || fail "$locale" "report.txt" "status $status beside $owner's $stale"
  if [ "$owner" = nobody ]; then
    [ "$(cat "$work/$stale" 2>/dev/null)" = half ] || fail "$locale" "report.txt" "$owner's $stale was removed"
  else
    [ ! -e "$work/$stale" ] || fail "$locale" "report.txt" "$owner's own $stale stays"
  fi
done
# A folder where no file can be made, a tmpfs without inodes left (mounting
# needs root): the old report is written in place when it is the only link
# to its file; with a second link that would write another file too, so it
# stays whole and the status says the report holds no serial number.
old=$'an old report, longer than the line the run writes\r\nand a second line\r'
if mount -t tmpfs -o size=1M,nr_inodes=16 tmpfs "$full" 2>/dev/null; then
  for links in 1 2; do
    rm -rf "${full:?}"/*
    printf '%s\n' "$old" >"$full/report.txt"
    [ "$links" -eq 1 ] || ln "$full/report.txt" "$full/other.txt"
    n=0
    while : 2>/dev/null >"$full/fill$n"; do n=$((n + 1)); done
    (cd "$full" && LANG=$locale LC_ALL=$locale wine "$program" report.txt >"$work/.out" 2>"$work/.err")
    status=$?
    if [ "$links" -eq 1 ]; then
      [ "$status" -eq 0 ] || fail "$locale" "report.txt" "status $status in a full folder"
      [[ $(cat "$full/report.txt") =~ $serial_line ]] ||
        fail "$locale" "report.txt" "not written in place in a full folder"
    else
      [ "$status" -eq 2 ] || fail "$locale" "report.txt" "status $status, linked, in a full folder"
      if [ "$(cat "$full/report.txt")" != "$old" ] || [ "$(cat "$full/other.txt")" != "$old" ]; then
        fail "$locale" "report.txt" "written through its second link in a full folder"
      fi
    fi
  done
  umount "$full"
else
  echo "skipped: no tmpfs can be mounted here"
fi
exit $((failures > 0))
