#!/usr/bin/env bash
# The boot report service as an administrator meets it under Wine, a restart
# of the prefix's wineserver standing in for a boot (Wine starts automatic
# services then): the MSI's tables give the service, its starts and the
# report folder's security; installed for an image it runs nothing and no
# number is made; at boot the report holds the machine's number and the
# service stops with exit code 0; a folder the service makes gets its own
# security; a loosened folder and an unreadable store stop it with the
# tool's status and say why in the event log, as does a missing serialno.exe;
# a stop during a run lets it end; an upgrade keeps one service
# and, on a live machine, reports at once; uninstalling removes the service
# and the report, and keeps the number.
# Runs in a Wine session of its own: it stops the server, and what the suites
# before it installed and started in a shared prefix is not its to meet.
# Usage: check-service-Win32.sh BUILD VERSION FOLDER_SECURITY HOLD_MACHINE_LOCK
set -euo pipefail
build=$1
version=$2
security=$3
hold_lock=$4
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/wine-session.sh
. "$repo/scripts/wine-session.sh" || exit 1
work=$(mktemp -d)
key='HKLM\SOFTWARE\MICROSOFT\KIRV'
forget() {
  wine reg delete "$key" /f /reg:64 >/dev/null 2>&1 || true
  wine reg delete "$key" /f /reg:32 >/dev/null 2>&1 || true
}
trap 'rm -rf "$work"; end_wine_session' EXIT
fail() {
  echo "FAIL: $*"
  [ ! -s "$work/boot.log" ] || tr -d '\0' <"$work/boot.log" | sed 's/^/  event log: /'
  exit 1
}
export_table() { msiinfo export "$1" "$2" | tr -d '\r' | tail -n +4; }
# Whether either registry view holds a stored value.
stored_any() {
  wine reg query "$key" /v EncodedSerialNumber /reg:64 >/dev/null 2>&1 ||
    wine reg query "$key" /v EncodedSerialNumber /reg:32 >/dev/null 2>&1
}
# The machine's number as the tool reports it (only where one is stored).
machine_number() { wine "$build/bin/serialno.exe" - | tr -d '\r' | sed -n 's/^SerialNo = //p'; }
folder="$WINEPREFIX/drive_c/ProgramData/serialno"
report="$folder/serialno.txt"
reported() { tr -d '\r' <"$report" 2>/dev/null | sed -n 's/^SerialNo = //p'; }
service_key='HKLM\System\CurrentControlSet\Services\serialno'
field() { wine sc query serialno | tr -d '\r' | awk -v name="$1" '$1 == name { print $3 }'; }
# Waits for the service's run to end: stopped, and started at least once.
ran() {
  local until=$((SECONDS + 120))
  while [ "$SECONDS" -lt "$until" ]; do
    [ "$(field STATE)" = 1 ] && [ "$(field WIN32_EXIT_CODE)" != 1077 ] && return 0
    sleep 0.2
  done
  fail "the service did not run to its end: $(wine sc query serialno | tr -d '\r')"
}
# A boot that makes a report: Wine's services start again, their event log
# lines in boot.log. A service not yet started at this boot shows as stopped
# with exit code 0, so the run is known by its report, made anew.
boot() {
  rm -f "$report"
  wineserver -k </dev/null >/dev/null 2>&1 || true
  WINEDEBUG=-all,err+eventlog wine cmd /c exit </dev/null >/dev/null 2>"$work/boot.log"
  logged_from=0
  local until=$((SECONDS + 120))
  while [ "$SECONDS" -lt "$until" ]; do
    [ -e "$report" ] && [ "$(field STATE)" = 1 ] && return 0
    sleep 0.2
  done
  fail "no report after a boot: $(wine sc query serialno | tr -d '\r')"
}
# Started now: what it logs is what boot.log gains from here.
start_now() { logged_from=$(stat -c %s "$work/boot.log"); wine sc start serialno >/dev/null; ran; }
expect_exit() {
  local win32=0
  [ "$1" = 0 ] || win32=1066
  if [ "$(field WIN32_EXIT_CODE)" != "$win32" ] || [ "$(field SERVICE_EXIT_CODE)" != "$1" ]; then
    fail "$2: sc query shows $(wine sc query serialno | tr -d '\r' | grep EXIT_CODE | tr -s ' ')"
  fi
}
logged_from=0
logged() {
  grep -qF "$1" <<<"$(tail -c +$((logged_from + 1)) "$work/boot.log")" ||
    fail "$2: the event log does not say '$1'"
}
install() { wine msiexec /i "$(winepath -w "$1")" /qn "${@:2}"; }

echo "-- the MSI's service, starts and folder security"
bash "$repo/scripts/package-windows.sh" "$build/bin/serialno.exe" "$version" "$work/out" >/dev/null
newer="$((${version%%.*} + 1)).0.0"
bash "$repo/scripts/package-windows.sh" "$build/bin/serialno.exe" "$newer" "$work/newer" >/dev/null
msi="$work/out/serialno-$version-x64.msi"
grep -qxP 'Service\tserialno\tserialno boot report\t16\t2\t1\t\t\tLocalSystem\t\t\tService\t.*' \
  <<<"$(export_table "$msi" ServiceInstall)" ||
  fail "no automatic own-process LocalSystem service: $(export_table "$msi" ServiceInstall)"
# Stopped at install and uninstall, removed at uninstall (162); started at
# install (1) by a component installed only on a live machine.
controls=$(export_table "$msi" ServiceControl)
for row in 'Service\tserialno\t162\t\t1\tService' 'StartAtInstall\tserialno\t1\t\t0\tStartAtInstall'; do
  grep -qxP "$row" <<<"$controls" || fail "no service control row $row: $controls"
done
grep -qxP 'StartAtInstall\t\{[0-9A-F-]{36}\}\tREPORTFOLDER\t\d+\tSERIALNO_IMAGE <> "1"\t' \
  <<<"$(export_table "$msi" Component)" || fail "the start at install is not for live machines only"
sddl=$(export_table "$msi" MsiLockPermissionsEx | awk -F '\t' '$2 == "REPORTFOLDER" && $3 == "CreateFolder" { print $4 }')
[ "$sddl" = 'O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)' ] ||
  fail "the report folder's security in the MSI: '$sddl'"
grep -qF "L\"$sddl\"" "$repo/report/ReportFolderWin32.h" || fail "the service makes the folder with another security"
for file in serialno.txt 'SERIAL~*.TMP|.serialno.tmp-*'; do
  grep -qxF "ReportFolder	$file	REPORTFOLDER	2" <<<"$(export_table "$msi" RemoveFile | cut -f 2-)" ||
    fail "uninstalling does not remove $file"
done

echo "-- installed for an image: nothing runs, no number"
forget
install "$msi" SERIALNO_IMAGE=1 || fail "msiexec /i SERIALNO_IMAGE=1: status $?"
sleep 2
[ "$(field WIN32_EXIT_CODE)" = 1077 ] || fail "the service ran at an image's install"
[ ! -e "$report" ] || fail "an image's install made a report"
stored_any && fail "an image's install stored a serial number"
services=$(wine reg query "$service_key" /reg:64 | tr -d '\r')
for value in '^\s+Start\s+REG_DWORD\s+0x2$' '^\s+ObjectName\s+REG_SZ\s+LocalSystem$' \
             '^\s+ImagePath\s+REG_\w+\s+"?C:\\Program Files\\serialno\\serialno-service\.exe"?$'; do
  grep -qiP "$value" <<<"$services" || fail "the installed service has no $value: $services"
done

grep -qiF 'C:\Program Files\serialno\serialno-service.exe' <<<"$(wine reg query \
  'HKLM\System\CurrentControlSet\Services\EventLog\Application\serialno' /v EventMessageFile \
  /reg:64 2>&1)" || fail "the service's event texts are not registered"

echo "-- boot: the report and exit code 0"
boot
expect_exit 0 "at boot"
number=$(reported)
[ -n "$number" ] || fail "no number in the report after a boot: $(cat "$report" 2>&1)"
[ "$(machine_number)" = "$number" ] || fail "the report's number is not the machine's"
[ ! -s "$work/boot.log" ] || fail "a good run wrote to the event log"

echo "-- a folder the service makes gets its own security"
rm -rf "$folder"
mkdir "$work/reference" && wine "$security" set "$(winepath -w "$work/reference")" "$sddl"
boot
expect_exit 0 "in a folder it made"
[ "$(reported)" = "$number" ] || fail "the report in the folder it made: $(cat "$report" 2>&1)"
made=$(wine "$security" get 'C:\ProgramData\serialno' | tr -d '\r')
[ "$made" = "$(wine "$security" get "$(winepath -w "$work/reference")" | tr -d '\r')" ] ||
  fail "the folder the service made has the security $made"

echo "-- a loosened folder is told, not trusted"
# Wine keeps a folder's security as its modes: others' write is Everyone's.
chmod o+w "$folder"
rm -f "$report"
start_now
expect_exit 3 "in a loosened folder"
[ ! -e "$report" ] || fail "a report was written into a loosened folder"
logged 'ProgramData\\serialno is not trusted with the report: it lets S-1-1-0' "a loosened folder"
chmod o-w "$folder"

echo "-- an unreadable store: the tool's status and messages"
for view in 64 32; do
  wine reg add "$key" /v EncodedSerialNumber /t REG_DWORD /d 1 /f /reg:$view >/dev/null
done
start_now
expect_exit 2 "with an unreadable store"
logged "Write output file 'C:\\\\ProgramData\\\\serialno\\\\serialno.txt' Error" "an unreadable store"
logged "The report says: Generate Serial Number Error > Invalid data type for 'EncodedSerialNumber'" \
  "an unreadable store"
number=$(machine_number)

echo "-- no serialno.exe beside the service"
installed="$WINEPREFIX/drive_c/Program Files/serialno"
mv "$installed/serialno.exe" "$work/serialno.exe"
start_now
expect_exit 3 "without serialno.exe"
logged 'serialno.exe cannot be started: ' "without serialno.exe"
mv "$work/serialno.exe" "$installed/serialno.exe"

echo "-- a stop during a run lets the run end"
# With no number stored the run waits for the lock, which is held meanwhile.
forget
wine "$hold_lock" 10 >"$work/held" &
holder=$!
until=$((SECONDS + 30))
until grep -q held "$work/held" 2>/dev/null || [ "$SECONDS" -ge "$until" ]; do sleep 0.1; done
grep -q held "$work/held" || fail "the lock could not be held"
logged_from=$(stat -c %s "$work/boot.log")
wine sc start serialno >/dev/null
sleep 1
[ "$(field STATE)" = 4 ] || fail "the run did not wait for the lock: $(wine sc query serialno | tr -d '\r')"
wine sc stop serialno >/dev/null || fail "a stop during the run was refused: status $?"
ran
expect_exit 1 "stopped while the lock was held"
logged "See the output file 'C:\\\\ProgramData\\\\serialno\\\\serialno.txt' for more details." \
  "the run that could not keep its number"
wait "$holder"
number=$(machine_number)

echo "-- an upgrade on a live machine: one service, a report at once"
rm -f "$report"
install "$work/newer/serialno-$newer-x64.msi" || fail "upgrading: msiexec /i: status $?"
ran
expect_exit 0 "after the upgrade"
[ "$(reported)" = "$number" ] || fail "the upgrade's start made no report of the number"
count=$(wine reg query 'HKLM\System\CurrentControlSet\Services' /s /reg:64 | tr -d '\r' |
  grep -ciP '^\s+ImagePath\s+REG_\w+\s+.*serialno-service\.exe' || true)
[ "$count" = 1 ] || fail "after the upgrade, $count services run serialno-service.exe"

echo "-- uninstall: no service, no report, the number kept"
wine msiexec /x "$(winepath -w "$work/newer/serialno-$newer-x64.msi")" /qn || fail "msiexec /x: status $?"
wine reg query "$service_key" /reg:64 >/dev/null 2>&1 && fail "uninstalling left the service"
wine reg query 'HKLM\System\CurrentControlSet\Services\EventLog\Application\serialno' /reg:64 \
  >/dev/null 2>&1 && fail "uninstalling left the event log source"
[ ! -e "$report" ] || fail "uninstalling left the report"
[ ! -e "$folder" ] || fail "uninstalling left the report folder: $(ls -A "$folder")"
[ "$(machine_number)" = "$number" ] || fail "uninstalling lost the stored number"
echo "ok"
