#!/usr/bin/env bash
# Builds the Windows packages from a Windows build folder as the README's
# package command does, and checks them: the .zip holds the stripped program
# with the README and licence; the MSI installs under Wine without running
# the program, the installed program works, and uninstalling keeps the
# stored serial number; with a signing certificate both the program and the
# MSI verify, and the password shows nowhere.
# Usage: check-package-Win32.sh BUILD VERSION; Wine's prefix from the environment.
set -euo pipefail
build=$1
version=$2
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
key='HKLM\SOFTWARE\MICROSOFT\KIRV'
trap 'rm -rf "$work"; wine reg delete "$key" /f /reg:64 >/dev/null 2>&1 || true' EXIT
fail() { echo "FAIL: $*"; exit 1; }
stored() { wine reg query "$key" /v EncodedSerialNumber /reg:64 2>/dev/null | tr -d '\r' | awk '/REG_SZ/ { print $3 }'; }

echo "-- zip and MSI"
bash "$repo/scripts/package-windows.sh" "$build/bin/serialno.exe" "$version" "$work/out" >/dev/null
zip="$work/out/serialno-$version-win64.zip"
msi="$work/out/serialno-$version-x64.msi"
(cd "$work" && cmake -E tar xf "$zip")
folder="$work/serialno-$version-win64"
[ "$(ls "$folder" | tr '\n' ' ')" = "LICENSE README.md serialno.exe " ] || fail "zip holds: $(ls "$folder")"
x86_64-w64-mingw32-objdump -t "$folder/serialno.exe" | grep -q "no symbols" || fail "the zip's program is not stripped"
x86_64-w64-mingw32-objdump -h "$folder/serialno.exe" | grep -q debug && fail "the zip's program has debug sections"

msiinfo suminfo "$msi" | grep -qx "Template: x64;1033" || fail "the MSI is not 64-bit"
msiinfo export "$msi" Property | grep -qP '^ALLUSERS\t1' || fail "the MSI is not per machine"
msiinfo export "$msi" File | grep -qP "^serialno.exe\tProgram\tserialno.exe\t\d+\t$version.0\t" ||
  fail "the program's File version is not set: $(msiinfo export "$msi" File)"
msiinfo export "$msi" Upgrade | grep -q WIX_UPGRADE_DETECTED || fail "no upgrade code rule"
[ -z "$(msiinfo export "$msi" CustomAction 2>/dev/null | tail -n +4)" ] || fail "the MSI runs custom actions"

echo "-- installed, run and uninstalled under Wine"
wine reg delete "$key" /f /reg:64 >/dev/null 2>&1 || true
installed="$WINEPREFIX/drive_c/Program Files/serialno"
wine msiexec /i "$(winepath -w "$msi")" /qn || fail "msiexec /i: status $?"
[ "$(ls "$installed" | tr '\n' ' ')" = "LICENSE.txt README.md serialno.exe " ] || fail "installed: $(ls "$installed")"
[ -z "$(stored)" ] || fail "installing made a serial number"
cmp -s "$installed/serialno.exe" "$folder/serialno.exe" || fail "the installed program is not the packaged one"
wine "C:\\Program Files\\serialno\\serialno.exe" 'C:\serialno-msi-test.txt' || fail "installed program: status $?"
number=$(stored)
[ -n "$number" ] || fail "the installed program stored nothing"
grep -Eq '^SerialNo = [0-9A-F-]{36}' "$WINEPREFIX/drive_c/serialno-msi-test.txt" || fail "no report"
rm -f "$WINEPREFIX/drive_c/serialno-msi-test.txt"
wine msiexec /x "$(winepath -w "$msi")" /qn || fail "msiexec /x: status $?"
[ ! -e "$installed/serialno.exe" ] || fail "uninstalling left the program"
[ "$(stored)" = "$number" ] || fail "uninstalling touched the stored serial number"

echo "-- signed with a throwaway certificate"
password="throwaway-$RANDOM-$RANDOM"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=serialno test signer" \
  -addext "extendedKeyUsage=codeSigning" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/signer.p12" \
  -passout "pass:$password"
output=$(SERIALNO_SIGN_PKCS12="$work/signer.p12" SERIALNO_SIGN_PASSWORD="$password" \
  bash "$repo/scripts/package-windows.sh" "$build/bin/serialno.exe" "$version" "$work/signed" 2>&1)
grep -qF "$password" <<<"$output" && fail "the password was shown"
rm -rf "$folder" && (cd "$work" && cmake -E tar xf "$work/signed/serialno-$version-win64.zip")
for file in "$folder/serialno.exe" "$work/signed/serialno-$version-x64.msi"; do
  osslsigncode verify -CAfile "$work/cert.pem" -in "$file" >"$work/verify.log" 2>&1 ||
    fail "$(basename "$file") does not verify: $(tail -n 5 "$work/verify.log")"
  echo "verified: $(basename "$file")"
done
echo "ok"
