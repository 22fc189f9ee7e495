#!/usr/bin/env bash
# The value as an administrator's tools see it, across a restart: a first
# run's number is in the 32-bit registry view (`reg query ... /reg:32`) and
# not in the 64-bit one, and is the same after the restart; a number under a
# volatile key is reported with status 1, because after the restart it is
# gone. A restart of the wineserver stands in for the machine's: Wine keeps
# volatile keys only in the server's memory. Runs in a Wine session of its
# own, since it stops the server.
# Usage: store-views-Win32.sh SERIALNO PUT_STORED_VALUE
set -uo pipefail
program=$(realpath "$1")
put_value=$(realpath "$2")
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/wine-session.sh
. "$repo/scripts/wine-session.sh" || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"; end_wine_session' EXIT
fail() { echo "FAIL: $*"; exit 1; }
key='HKLM\SOFTWARE\MICROSOFT\KIRV'
serial_line='^SerialNo = [0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$'
# A serial number and its stored text, worked out by hand from the shipped constants.
pinned_stored='{4E8EF48F-B7E7-FC1B-4B43-9150C8B0904B}'
pinned_line='SerialNo = 12345678-9ABC-DEF0-4B22-33445566774B'

in_view() {
  wine reg query "$key" /v EncodedSerialNumber "/reg:$1" 2>/dev/null | tr -d '\r' |
    awk '/REG_SZ/ { print $3 }'
}
# Sets `status`, `line` (the report's) and `errors`.
run() {
  rm -f "$work/report.txt"
  (cd "$work" && wine "$program" report.txt 2>"$work/stderr")
  status=$?
  line=$(tr -d '\r' <"$work/report.txt")
  errors=$(tr -d '\r' <"$work/stderr")
}
restart() { wineserver -k && wineserver -w; }

run
[ "$status" = 0 ] || fail "first run: status $status: $errors"
stored=$(in_view 32)
[[ $stored =~ ^\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}$ ]] || fail "/reg:32 shows '$stored'"
[ -z "$(in_view 64)" ] || fail "the first run wrote the 64-bit view: $(in_view 64)"
first=$line
restart
run
if [ "$status" != 0 ] || [ "$line" != "$first" ]; then
  fail "after a restart: status $status, '$line'"
fi
[ "$(in_view 32)" = "$stored" ] || fail "the stored value changed"
echo "ok: the value is in the 32-bit view, not the 64-bit one, and lasts"

wine reg delete "$key" /f /reg:32 >/dev/null 2>&1
data=$(printf '%s' "$pinned_stored" | iconv -f UTF-8 -t UTF-16LE | od -An -v -tx1 | tr -d ' \n')
wine "$put_value" --volatile "${data}0000" || fail "cannot put the value under a volatile key"
run
if [ "$status" != 1 ] || [ "$line" != "$pinned_line" ]; then
  fail "over a volatile key: status $status, '$line': $errors"
fi
told='serialno: key SOFTWARE\MICROSOFT\KIRV is volatile: a serial number stored under it would'
grep -qxF "$told not survive a restart" <<<"$errors" || fail "not told why: $errors"
[ "$(in_view 32)" = "$pinned_stored" ] || fail "the volatile key's value was rewritten"
restart
[ -z "$(in_view 32)" ] || fail "the volatile key outlived the restart: nothing is tested"
run
if [ "$status" != 0 ] || ! [[ $line =~ $serial_line ]] || [ "$line" = "$pinned_line" ]; then
  fail "after the restart: status $status, '$line'"
fi
echo "ok: a number under a volatile key is reported as not kept, and is gone after a restart"

# The same where earlier versions kept the value: taken from there, a number
# under a volatile key would be copied and stay while the key that held it is
# gone, so it is not kept either.
wine reg delete "$key" /f /reg:32 >/dev/null 2>&1
wine "$put_value" --earlier-view --volatile "${data}0000" || fail "cannot put the earlier value"
run
if [ "$status" != 1 ] || [ "$line" != "$pinned_line" ]; then
  fail "over a volatile key in the 64-bit view: status $status, '$line': $errors"
fi
told='serialno: key SOFTWARE\MICROSOFT\KIRV in the 64-bit registry view is volatile: a serial'
grep -qxF "$told number stored under it would not survive a restart" <<<"$errors" ||
  fail "not told why: $errors"
[ -z "$(in_view 32)" ] || fail "the volatile key's number was copied to the 32-bit view"
echo "ok: a number under a volatile key in the 64-bit view is reported as not kept, not copied"
