#!/usr/bin/env bash
# A run under another wineserver (another prefix, the same user, the same
# folder) while a run is writing its report: share modes hold only among the
# programs of one server, so the other run's clean-up must tell the live
# run's temporary file by its lock, and leave it. The live run is held in its
# rename (its server's rename system call delayed by strace) while the other
# runs; passes when both end with status 0, the live run's temporary file was
# there through the other run, and nothing is left beside the report.
# Usage: temp-files-across-servers-Win32.sh PROGRAM; the other run's prefix is
# the caller's Wine session.
set -uo pipefail
program=$(realpath "$1")
for tool in strace wineserver; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: missing prerequisite $tool"
    exit 77
  fi
done
work=$(mktemp -d)
live_prefix="$work/live-prefix"
folder="$work/folder"
mkdir "$folder"
tracer=
cleanup() {
  WINEPREFIX="$live_prefix" wineserver -k </dev/null >/dev/null 2>&1
  [ -n "$tracer" ] && kill "$tracer" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}
windows_name() { printf 'Z:%s' "${1//\//\\}"; }
report=$(windows_name "$folder/report.txt")
echo 'an older line' >"$folder/report.txt"

# The live run's prefix, made first with a plain server, then served by one
# whose renames wait five seconds.
if ! WINEPREFIX="$live_prefix" timeout 120 wine cmd /c exit </dev/null >"$work/boot.log" 2>&1; then
  fail "the live run's prefix cannot be made: $(cat "$work/boot.log")"
fi
WINEPREFIX="$live_prefix" wineserver -w </dev/null >/dev/null 2>&1
# (Every rename the server makes waits: strace's -P does not catch a rename.)
WINEPREFIX="$live_prefix" strace -f -qq -o "$work/strace.log" -e trace=rename,renameat,renameat2 \
  -e inject=rename,renameat,renameat2:delay_enter=5000000 wineserver -f -p \
  </dev/null >/dev/null 2>"$work/server.log" &
tracer=$!
# Wine starts a server of its own for a program that finds none: the live
# run waits for this one's socket, in the folder the server works in.
ready=
for _ in $(seq 200); do
  for server in $(pgrep -P "$tracer"); do
    [ -S "/proc/$server/cwd/socket" ] && ready=1
  done
  [ -n "$ready" ] && break
  sleep 0.05
done
[ -n "$ready" ] || fail "the traced wineserver did not start: $(cat "$work/server.log")"

WINEPREFIX="$live_prefix" timeout 60 wine "$program" "$report" </dev/null >/dev/null \
  2>"$work/live.err" &
live=$!
temp=
for _ in $(seq 300); do
  temp=$(find "$folder" -name '.serialno.tmp-*' -printf '%f\n' | head -n 1)
  [ -n "$temp" ] && break
  kill -0 "$live" 2>/dev/null || break
  sleep 0.05
done
[ -n "$temp" ] || fail "the live run made no temporary file: $(tr -d '\r' <"$work/live.err")"

timeout 60 wine "$program" "$report" </dev/null >/dev/null 2>"$work/other.err"
other=$?
[ -e "$folder/$temp" ]
kept=$?
wait "$live"
live_status=$?
[ "$other" -eq 0 ] || fail "the other run: status $other, $(tr -d '\r' <"$work/other.err")"
[ "$kept" -eq 0 ] || fail "the other run removed the live run's temporary file $temp"
[ "$live_status" -eq 0 ] ||
  fail "the live run: status $live_status, $(tr -d '\r' <"$work/live.err")"
left=$(find "$folder" -name '.serialno.tmp-*' -printf '%f ')
[ -z "$left" ] || fail "temporary files left: $left"
grep -q '^SerialNo = ' "$folder/report.txt" || fail "the report holds $(cat "$folder/report.txt")"
echo "ok: a live run's temporary file is left by a run under another wineserver"
