#!/usr/bin/env bash
# Builds the Windows packages from a Windows build folder as the README's
# package command does, and checks them: the programs are hardened and the
# same sources build them to the same bytes, and so the .zip and the MSI,
# dated by the last commit; the .zip holds the stripped program with the
# Windows README and licence; the MSI's tables keep Windows Installer's rules
# and the packagers' (check-msi-rules.sh); it installs under Wine (Windows 10
# and later only) without running the program, and the installed program
# works; any other build replaces the installed one (the first release,
# 1.0.0, as these sources build it, whose number the upgraded program takes
# up from where that release kept it; another build of the same version; a
# newer version), a newer one refuses the older, Programs shows exactly one
# entry each time, with where the program is and its README, and no step,
# uninstalling included, touches the stored serial number; with a signing certificate both
# the program and the MSI verify, and the password shows nowhere; a key held
# in a PKCS#11 token (SoftHSM) signs, time-stamped by a local authority; a
# signature without a time stamp is refused unless it is a test build.
# Usage: check-package-Win32.sh BUILD VERSION; Wine's prefix from the environment.
set -euo pipefail
build=$1
version=$2
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
key='HKLM\SOFTWARE\MICROSOFT\KIRV'
authority=
trap '[ -z "$authority" ] || kill "$authority" 2>/dev/null || true; rm -rf "$work"
  wine reg delete "$key" /f /reg:32 >/dev/null 2>&1 || true
  wine reg delete "$key" /f /reg:64 >/dev/null 2>&1 || true' EXIT
# A time limit's TERM ends the run through the EXIT trap, which stops the
# local time-stamp authority.
trap 'exit 143' TERM
fail() { echo "FAIL: $*"; exit 1; }
stored() { wine reg query "$key" /v EncodedSerialNumber /reg:32 2>/dev/null | tr -d '\r' | awk '/REG_SZ/ { print $3 }'; }
names() { find "$1" -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort | tr '\n' ' '; }
# Read whole before matching: grep -q leaving early would fail the pipe.
export_table() { msiinfo export "$1" "$2" | tr -d '\r'; }

echo "-- the programs: hardened, and the same bytes from another build of the same sources"
program="$build/bin/serialno.exe"
header=$(x86_64-w64-mingw32-objdump -p "$program")
for flag in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
  grep -qw "$flag" <<<"$header" || fail "the program is not marked $flag"
done
# The stripped program hides it; the code it is linked from shows it: calls
# to the canary's check and to the checked memory calls, which the program
# takes from libssp, linked in.
calls=$(x86_64-w64-mingw32-nm -u "$build/libserialno_core.a")
grep -qw __stack_chk_fail <<<"$calls" || fail "the program's code has no stack protector"
grep -qE '\b__mem(cpy|move|set)_chk\b' <<<"$calls" || fail "the program's code is not fortified"
# Another folder for the sources and the build, as another machine would have.
mkdir "$work/source"
tar -C "$repo" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/source" -xf -
copy="$work/source/build/windows/bin"
build_copy() {
  (cd "$work/source" && cmake --preset windows -DSERIALNO_BUILD_TESTS=OFF &&
    cmake --build --preset windows --target serialno serialno-service) >"$work/build.log" 2>&1 ||
    fail "$1 failed: $(tail -n 20 "$work/build.log")"
}
build_copy "the second build"
for name in serialno.exe serialno-service.exe; do
  cmp "$build/bin/$name" "$copy/$name" ||
    fail "two builds of the same sources differ in $name: $(x86_64-w64-mingw32-objdump -p "$build/bin/$name" | grep Time/Date)"
done
# The first release, as these sources build it with its version: what an
# upgrade starts from.
first=1.0.0
[ "$(printf '%s\n' "$version" "$first" | sort -uV | tr '\n' ' ')" = "$first $version " ] ||
  fail "version $version is not above $first"
sed -i "s/^project(serialno VERSION $version\$/project(serialno VERSION $first/" "$work/source/CMakeLists.txt"
grep -qx "project(serialno VERSION $first" "$work/source/CMakeLists.txt" ||
  fail "the copy's CMakeLists.txt does not start 'project(serialno VERSION $version'"
build_copy "the build of $first"
bash "$repo/scripts/package-windows.sh" "$copy/serialno.exe" "$first" "$work/first" >/dev/null
rm -rf "$work/source"

echo "-- zip and MSI, the same bytes from another build of the same commit"
# Unset, the packages' time is the last commit's.
commit_time=$(git -C "$repo" log -1 --format=%ct) || fail "no commit's time in $repo"
last=$(env -u SOURCE_DATE_EPOCH bash "$repo/scripts/package-windows.sh" "$build/bin/serialno.exe" "$version" "$work/out" |
  tail -n 1)
built=$SECONDS
[[ $last == *": unsigned "* ]] || fail "an unsigned build's last line does not say so: $last"
zip="$work/out/serialno-$version-win64.zip"
msi="$work/out/serialno-$version-x64.msi"
summary=$(TZ=UTC msiinfo export "$msi" _SummaryInformation | tr -d '\r')
made=$(date -u -d "@$commit_time" '+%Y/%m/%d %H:%M:%S')
for date in 12 13; do
  grep -qxP "$date\t$made" <<<"$summary" || fail "the MSI's summary is not dated $made (the last commit): $summary"
done
# Later (DOS times go by two seconds), in another time zone, with another
# umask, and the time given.
[ $((built + 3 - SECONDS)) -le 0 ] || sleep $((built + 3 - SECONDS))
(umask 077 && TZ=Pacific/Kiritimati SOURCE_DATE_EPOCH=$commit_time \
  bash "$repo/scripts/package-windows.sh" "$build/bin/serialno.exe" "$version" "$work/again" >/dev/null)
for built in "$zip" "$msi"; do
  cmp "$built" "$work/again/$(basename "$built")" || fail "two builds of one commit differ: $(basename "$built")"
done
(cd "$work" && cmake -E tar xf "$zip")
folder="$work/serialno-$version-win64"
[ "$(names "$folder")" = "LICENSE README.txt serialno.exe " ] || fail "zip holds: $(names "$folder")"
# The Windows README, every line ending in CR LF.
grep -q 'C:\\ProgramData\\serialno\\serialno.txt' "$folder/README.txt" || fail "README.txt is not the Windows one"
[ "$(grep -c $'\r$' "$folder/README.txt")" = "$(wc -l <"$folder/README.txt")" ] ||
  fail "README.txt has lines not ending in CR LF"
grep -q "no symbols" <<<"$(x86_64-w64-mingw32-objdump -t "$folder/serialno.exe")" ||
  fail "the zip's program is not stripped"
grep -q debug <<<"$(x86_64-w64-mingw32-objdump -h "$folder/serialno.exe")" &&
  fail "the zip's program has debug sections"

grep -qx "Template: x64;1033" <<<"$(msiinfo suminfo "$msi")" || fail "the MSI is not 64-bit"
bash "$repo/tests/check-msi-rules.sh" "$msi" || fail "the MSI breaks the rules above"
grep -qP '^ALLUSERS\t1$' <<<"$(export_table "$msi" Property)" || fail "the MSI is not per machine"
# Windows Installer replaces a versioned file by its version and language, as
# its resource gives them (1.1.0.0, 0x0409 for a 1.1.0 build), and keeps hashes
# for unversioned files only.
file_row() { export_table "$1" File | awk -F '\t' -v file="$2" '$1 == file { print $5 "/" $6 }'; }
[ "$(file_row "$msi" serialno.exe)" = "$version.0/1033" ] ||
  fail "the program's File version/language: $(file_row "$msi" serialno.exe)"
hashed=$(export_table "$msi" MsiFileHash | tail -n +4 | cut -f 1 | LC_ALL=C sort | tr '\n' ' ')
[ "$hashed" = "LICENSE.txt README.txt " ] || fail "MsiFileHash rows for: $hashed"
# Programs' entry is Windows Installer's, completed by its own properties: no
# row of the package writes into the Uninstall key.
! grep -qi 'Uninstall' <<<"$(export_table "$msi" Registry | tail -n +4)" ||
  fail "the MSI writes into the Uninstall key: $(export_table "$msi" Registry)"
for property in ARPCONTACT ARPNOMODIFY; do
  grep -qP "^$property\t." <<<"$(export_table "$msi" Property)" || fail "no $property"
done
# The properties that name installed places are set once costing has
# resolved INSTALLDIR, by immediate set-property actions (type 51), the only
# custom actions: the MSI runs no program of its own.
actions=$(export_table "$msi" CustomAction | tail -n +4)
[ "$(cut -f 2-4 <<<"$actions" | LC_ALL=C sort)" = "$(printf '51\tARPHELPLINK\t[INSTALLDIR]README.txt\n51\tARPINSTALLLOCATION\t[INSTALLDIR]')" ] ||
  fail "custom actions: $actions"
sequence() { export_table "$msi" InstallExecuteSequence | awk -F '\t' -v action="$1" '$1 == action { print $3 }'; }
while read -r action _; do
  at=$(sequence "$action")
  [[ $at -gt $(sequence CostFinalize) && $at -lt $(sequence InstallValidate) ]] ||
    fail "$action runs at $at, not between CostFinalize and InstallValidate"
done <<<"$actions"
# Up to this version inclusive (513: features migrate, maximum included).
grep -qP "^\{[0-9A-F-]{36}\}\t\t$version\t\t513\t\tWIX_UPGRADE_DETECTED$" <<<"$(export_table "$msi" Upgrade)" ||
  fail "no upgrade rule that includes this version: $(export_table "$msi" Upgrade)"
refusal="A newer version of serialno is already installed."
grep -qxF "NOT WIX_DOWNGRADE_DETECTED	$refusal" <<<"$(export_table "$msi" LaunchCondition)" ||
  fail "no refusal of a downgrade: $(export_table "$msi" LaunchCondition)"
grep -qxF 'Installed OR WINDOWSMAJOR >= "#10"	serialno needs Windows 10 or later.' <<<"$(export_table "$msi" LaunchCondition)" ||
  fail "no launch condition for Windows 10: $(export_table "$msi" LaunchCondition)"

echo "-- installed, run, upgraded, refused and uninstalled under Wine"
# The first release (built above), a newer version, and another build of
# this one: the same version with another program, a byte longer.
newer="$((${version%%.*} + 1)).0.0"
mkdir "$work/changed-program"
cp "$build/bin/serialno.exe" "$build/bin/serialno-service.exe" "$work/changed-program/"
printf '\0' >>"$work/changed-program/serialno.exe"
bash "$repo/scripts/package-windows.sh" "$work/changed-program/serialno.exe" "$version" "$work/changed" >/dev/null
bash "$repo/scripts/package-windows.sh" "$build/bin/serialno.exe" "$newer" "$work/newer" >/dev/null
package() { echo "$work/$1/serialno-$2-x64.msi"; }
# Each program's File version is its own, whatever version the package is.
[ "$(file_row "$(package first "$first")" serialno.exe)" = "$first.0/1033" ] ||
  fail "the $first program's File version/language: $(file_row "$(package first "$first")" serialno.exe)"
[ "$(file_row "$(package newer "$newer")" serialno.exe)" = "$version.0/1033" ] ||
  fail "packaged as $newer, the program's File version/language: $(file_row "$(package newer "$newer")" serialno.exe)"
# Another program is another package: other codes, so that it replaces this one.
product_code() { export_table "$1" Property | awk -F '\t' '$1 == "ProductCode" { print $2 }'; }
package_code() { msiinfo suminfo "$1" | sed -n 's/^Revision number (UUID): //p'; }
for code in product_code package_code; do
  [ "$("$code" "$msi")" != "$("$code" "$(package changed "$version")")" ] ||
    fail "two packages of $version with other programs share a ${code/_/ }: $("$code" "$msi")"
done

# Each entry of serialno in Programs: its key, version, help link and location.
# Windows Installer computes the size (Wine's writes 0): not compared.
uninstall='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
entries() {
  wine reg query "$uninstall" /s /reg:64 | tr -d '\r' | awk '
    /^HKEY/ { if (name == "serialno") print entry; entry = $0; sub(/.*\\/, "", entry); name = "" }
    $1 == "DisplayName" { name = $3 }
    $1 == "DisplayVersion" { entry = entry " " $3 }
    $1 == "HelpLink" || $1 == "InstallLocation" { sub(/^ *[A-Za-z]+ +REG_SZ +/, ""); entry = entry " " $0 }
    END { if (name == "serialno") print entry }'
}
installed_location="C:\\Program Files\\serialno\\"
# One entry, of this package, with where it put the program and its README.
expect_entry() {
  local msi=$1 version=$2 listed
  listed=$(entries)
  [ "$listed" = "$(product_code "$msi") $version ${installed_location}README.txt $installed_location" ] ||
    fail "after $3, Programs lists: '$listed'"
}
installed="$WINEPREFIX/drive_c/Program Files/serialno"
# As for an image (SERIALNO_IMAGE=1): the boot report service is installed
# but not started, so no step here runs the tool but this test itself (the
# service has its own test).
install() { wine msiexec /i "$(winepath -w "$1")" /qn SERIALNO_IMAGE=1; }

wine reg delete "$key" /f /reg:32 >/dev/null 2>&1 || true
wine reg delete "$key" /f /reg:64 >/dev/null 2>&1 || true
# Windows 7 (as a new Wine 8 prefix says), which has no CurrentMajorVersionNumber: refused.
windows_nt='HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion'
winecfg -v win7 </dev/null >/dev/null 2>&1
wine reg delete "$windows_nt" /v CurrentMajorVersionNumber /f /reg:64 >/dev/null 2>&1 || true
status=0
install "$(package first "$first")" || status=$?
[ "$status" -ne 0 ] || fail "installed on a Windows before 10"
[[ ! -e $installed && -z $(entries) ]] || fail "the refused install left files or an entry"
# Windows 10 and 11 carry it; the session's own Windows 10 again.
winecfg -v win10 </dev/null >/dev/null 2>&1
install "$(package first "$first")" || fail "msiexec /i $first: status $?"
expect_entry "$(package first "$first")" "$first" "installing $first"
[ "$(names "$installed")" = "LICENSE.txt README.txt serialno-service.exe serialno.exe " ] ||
  fail "installed: $(names "$installed")"
[ -z "$(stored)" ] || fail "installing made a serial number"
report="$WINEPREFIX/drive_c/serialno-msi-test.txt"
wine "C:\\Program Files\\serialno\\serialno.exe" 'C:\serialno-msi-test.txt' || fail "installed $first program: status $?"
number=$(stored)
[ -n "$number" ] || fail "the installed program stored nothing"
grep -Eq '^SerialNo = [0-9A-F-]{36}' "$report" || fail "no report"
mv "$report" "$work/first-report.txt"
# Released, 1.0.0 kept the number in the 64-bit view: there it is left.
wine reg add "$key" /v EncodedSerialNumber /t REG_SZ /d "$number" /f /reg:64 >/dev/null
wine reg delete "$key" /f /reg:32 >/dev/null

for step in "out $version $folder upgrading $first to $version" \
            "changed $version $work/changed-program installing another build of $version over it" \
            "newer $newer $folder upgrading to $newer"; do
  read -r from step_version program_folder what <<<"$step"
  install "$(package "$from" "$step_version")" || fail "$what: msiexec /i: status $?"
  expect_entry "$(package "$from" "$step_version")" "$step_version" "$what"
  cmp -s "$installed/serialno.exe" "$program_folder/serialno.exe" || fail "after $what, the program is not the packaged one"
  if [ "$from" = out ]; then
    # The upgraded program reports the same number and keeps it where it now keeps it.
    wine "C:\\Program Files\\serialno\\serialno.exe" 'C:\serialno-msi-test.txt' ||
      fail "after $what, the program: status $?"
    cmp -s "$report" "$work/first-report.txt" ||
      fail "after $what, the report is '$(cat "$report")', not '$(cat "$work/first-report.txt")'"
    rm -f "$report"
  fi
  [ "$(stored)" = "$number" ] || fail "after $what, the stored serial number is '$(stored)', not '$number'"
done

# Wine's msiexec shows the refusal's message only in a message box, which a
# quiet install never opens: the package holds it (checked above), and here
# the refusal itself.
status=0
install "$msi" || status=$?
[ "$status" -ne 0 ] || fail "installing $version over $newer was not refused"
expect_entry "$(package newer "$newer")" "$newer" "refusing $version over $newer"
[ "$(stored)" = "$number" ] || fail "the refused downgrade touched the stored serial number"

wine msiexec /x "$(winepath -w "$(package newer "$newer")")" /qn || fail "msiexec /x: status $?"
[ ! -e "$installed/serialno.exe" ] || fail "uninstalling left the program"
[ -z "$(entries)" ] || fail "uninstalling left in Programs: $(entries)"
[ "$(stored)" = "$number" ] || fail "uninstalling touched the stored serial number"

echo "-- signed with a throwaway certificate, a file's key and a token's"
password="throwaway-$RANDOM-$RANDOM"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=serialno test signer" \
  -addext "extendedKeyUsage=codeSigning" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/signer.p12" \
  -passout "pass:$password"

# The same key in a SoftHSM token of this test's own, the PIN the password.
export SOFTHSM2_CONF="$work/softhsm2.conf"
mkdir "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/tokens" >"$SOFTHSM2_CONF"
softhsm2-util --init-token --free --label serialno-test --pin "$password" --so-pin "so-$password" >/dev/null
softhsm2-util --import "$work/key.pem" --token serialno-test --label signer --id 01 --pin "$password" >/dev/null
token_key='pkcs11:token=serialno-test;object=signer;type=private'

# A time-stamp authority on 127.0.0.1, its own certificate the one trusted for time stamps.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=serialno test time stamps" \
  -addext "extendedKeyUsage=critical,timeStamping" -addext "keyUsage=critical,digitalSignature" \
  -keyout "$work/tsa-key.pem" -out "$work/tsa.pem" 2>/dev/null
echo 01 >"$work/tsa-serial"
printf '%s\n' '[ tsa ]' 'default_tsa = tsa_config' '[ tsa_config ]' "serial = $work/tsa-serial" \
  'default_policy = 1.2.3.4.1' 'digests = sha256' 'signer_digest = sha256' 'ess_cert_id_alg = sha256' \
  >"$work/tsa.cnf"
python3 "$repo/tests/support/timestamp_server.py" "$work/tsa.cnf" "$work/tsa.pem" "$work/tsa-key.pem" \
  "$work/tsa.log" >"$work/tsa.url" &
authority=$!
until=$((SECONDS + 30))
until [ -s "$work/tsa.url" ] || [ "$SECONDS" -ge "$until" ]; do sleep 0.1; done
url=$(head -n 1 "$work/tsa.url")
[ -n "$url" ] || fail "the local time-stamp authority did not start"

# Each case: what is set besides the password, the status, and what the last
# line says (or the error, when refused).
p12="SERIALNO_SIGN_PKCS12=$work/signer.p12"
token="SERIALNO_SIGN_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so SERIALNO_SIGN_PKCS11_KEY=$token_key SERIALNO_SIGN_CERT=$work/cert.pem"
while IFS='|' read -r case settings expected_status says; do
  out="$work/signed-${case// /-}"
  status=0
  # shellcheck disable=SC2086 # the settings are words of env's command line
  output=$(env SERIALNO_SIGN_PASSWORD="$password" $settings \
    bash "$repo/scripts/package-windows.sh" "$build/bin/serialno.exe" "$version" "$out" 2>&1) || status=$?
  [ "$status" = "$expected_status" ] || fail "$case: status $status: $output"
  [[ $(tail -n 1 <<<"$output") == *"$says"* ]] || fail "$case: the last line does not say '$says': $output"
  grep -qF "$password" <<<"$output" && fail "$case: the password was shown"
  if [ "$status" -ne 0 ]; then
    [ ! -e "$out/serialno-$version-x64.msi" ] || fail "$case: refused, but made $(names "$out")"
    continue
  fi
  rm -rf "$folder" && (cd "$work" && cmake -E tar xf "$out/serialno-$version-win64.zip")
  expect_stamp=no
  [[ $settings != *TIMESTAMP_URL* ]] || expect_stamp=yes
  # The boot report service is in the MSI only.
  rm -rf "$work/extracted" && mkdir "$work/extracted" &&
    msiextract -C "$work/extracted" "$out/serialno-$version-x64.msi" >/dev/null
  for file in "$folder/serialno.exe" "$work/extracted/serialno/serialno-service.exe" \
              "$out/serialno-$version-x64.msi"; do
    osslsigncode verify -CAfile "$work/cert.pem" -TSA-CAfile "$work/tsa.pem" -in "$file" >"$work/verify.log" 2>&1 ||
      fail "$case: $(basename "$file") does not verify: $(tail -n 5 "$work/verify.log")"
    stamped=no
    grep -q "^Timestamp Server Signature verification: ok" "$work/verify.log" && stamped=yes
    [ "$stamped" = "$expect_stamp" ] || fail "$case: $(basename "$file") time-stamped: $stamped"
  done
  echo "verified: $case"
done <<CASES
file key, no time stamp|$p12|1|set SERIALNO_SIGN_TIMESTAMP_URL
token key, no time stamp|$token|1|set SERIALNO_SIGN_TIMESTAMP_URL
file key, test build|$p12 SERIALNO_SIGN_TEST=1|0|signed without a time stamp (a test build)
token key, time-stamped|$token SERIALNO_SIGN_TIMESTAMP_URL=$url|0|signed and time-stamped
file key, time-stamped|$p12 SERIALNO_SIGN_TIMESTAMP_URL=$url|0|signed and time-stamped
token key, wrong PIN|$token SERIALNO_SIGN_TEST=1 SERIALNO_SIGN_PASSWORD=wrong-pin|1|could not sign serialno.exe
CASES
# Each time-stamped case asked the authority three times: the program, the
# boot report service and the MSI.
[ "$(grep -c ' 0$' "$work/tsa.log")" = 6 ] || fail "the time-stamp authority answered: $(cat "$work/tsa.log")"
echo "ok"
