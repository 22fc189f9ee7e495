#!/usr/bin/env bash
# Builds the Windows packages from a Windows build folder as the README's
# package command does, and checks them: the .zip holds the stripped program
# with the README and licence; the MSI installs under Wine without running
# the program, and the installed program works; any other build replaces the
# installed one (an older version, another build of the same version, a newer
# version), a newer one refuses the older, Programs shows exactly one entry
# each time, with where the program is and its size, and no step, uninstalling
# included, touches the stored serial number; with a signing certificate both
# the program and the MSI verify, and the password shows nowhere.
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
names() { find "$1" -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort | tr '\n' ' '; }
# Read whole before matching: grep -q leaving early would fail the pipe.
export_table() { msiinfo export "$1" "$2" | tr -d '\r'; }

echo "-- zip and MSI"
bash "$repo/scripts/package-windows.sh" "$build/bin/serialno.exe" "$version" "$work/out" >/dev/null
zip="$work/out/serialno-$version-win64.zip"
msi="$work/out/serialno-$version-x64.msi"
(cd "$work" && cmake -E tar xf "$zip")
folder="$work/serialno-$version-win64"
[ "$(names "$folder")" = "LICENSE README.md serialno.exe " ] || fail "zip holds: $(names "$folder")"
grep -q "no symbols" <<<"$(x86_64-w64-mingw32-objdump -t "$folder/serialno.exe")" ||
  fail "the zip's program is not stripped"
grep -q debug <<<"$(x86_64-w64-mingw32-objdump -h "$folder/serialno.exe")" &&
  fail "the zip's program has debug sections"

grep -qx "Template: x64;1033" <<<"$(msiinfo suminfo "$msi")" || fail "the MSI is not 64-bit"
grep -qP '^ALLUSERS\t1$' <<<"$(export_table "$msi" Property)" || fail "the MSI is not per machine"
grep -qP "^serialno.exe\tProgram\tserialno.exe\t\d+\t$version.0\t" <<<"$(export_table "$msi" File)" ||
  fail "the program's File version is not set: $(export_table "$msi" File)"
# Up to this version inclusive (513: features migrate, maximum included).
grep -qP "^\{[0-9A-F-]{36}\}\t\t$version\t\t513\t\tWIX_UPGRADE_DETECTED$" <<<"$(export_table "$msi" Upgrade)" ||
  fail "no upgrade rule that includes this version: $(export_table "$msi" Upgrade)"
refusal="A newer version of serialno is already installed."
grep -qxF "NOT WIX_DOWNGRADE_DETECTED	$refusal" <<<"$(export_table "$msi" LaunchCondition)" ||
  fail "no refusal of a downgrade: $(export_table "$msi" LaunchCondition)"
[ -z "$(export_table "$msi" CustomAction | tail -n +4)" ] || fail "the MSI runs custom actions"

echo "-- installed, run, upgraded, refused and uninstalled under Wine"
# An older and a newer version, and a second build of this one (a new product code).
older=0.0.1
newer="$((${version%%.*} + 1)).0.0"
[ "$(printf '%s\n' "$version" "$older" | sort -V | head -n 1)" = "$older" ] ||
  fail "version $version is not above $older"
bash "$repo/scripts/package-windows.sh" "$build/bin/serialno.exe" "$older" "$work/older" >/dev/null
bash "$repo/scripts/package-windows.sh" "$build/bin/serialno.exe" "$version" "$work/again" >/dev/null
bash "$repo/scripts/package-windows.sh" "$build/bin/serialno.exe" "$newer" "$work/newer" >/dev/null
package() { echo "$work/$1/serialno-$2-x64.msi"; }
product_code() { export_table "$1" Property | awk -F '\t' '$1 == "ProductCode" { print $2 }'; }
[ "$(product_code "$msi")" != "$(product_code "$(package again "$version")")" ] ||
  fail "two builds of $version share a product code: nothing is tested"

# Each entry of serialno in Programs: its key, version, size and location.
uninstall='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
entries() {
  wine reg query "$uninstall" /s /reg:64 | tr -d '\r' | awk '
    /^HKEY/ { if (name == "serialno") print entry; entry = $0; sub(/.*\\/, "", entry); name = "" }
    $1 == "DisplayName" { name = $3 }
    $1 == "DisplayVersion" { entry = entry " " $3 }
    $1 == "InstallLocation" { sub(/^ *InstallLocation +REG_SZ +/, ""); entry = entry " " $0 }
    $1 == "EstimatedSize" { entry = entry " " $3 }
    END { if (name == "serialno") print entry }'
}
# The files' size in KiB, as reg shows a number: the zip's and the service.
size=$(printf '0x%x' "$(du -c -k --apparent-size "$folder"/* "$build/bin/serialno-service.exe" |
  tail -n 1 | cut -f 1)")
installed_location="C:\\Program Files\\serialno\\"
# One entry, of this package, with its size and where it put the program.
expect_entry() {
  local msi=$1 version=$2 listed
  listed=$(entries)
  [ "$listed" = "$(product_code "$msi") $version $size $installed_location" ] ||
    fail "after $3, Programs lists: '$listed'"
}
installed="$WINEPREFIX/drive_c/Program Files/serialno"
# As for an image (SERIALNO_IMAGE=1): the boot report service is installed
# but not started, so no step here runs the tool but this test itself (the
# service has its own test).
install() { wine msiexec /i "$(winepath -w "$1")" /qn SERIALNO_IMAGE=1; }

wine reg delete "$key" /f /reg:64 >/dev/null 2>&1 || true
install "$(package older "$older")" || fail "msiexec /i $older: status $?"
expect_entry "$(package older "$older")" "$older" "installing $older"
[ "$(names "$installed")" = "LICENSE.txt README.md serialno-service.exe serialno.exe " ] ||
  fail "installed: $(names "$installed")"
[ -z "$(stored)" ] || fail "installing made a serial number"
wine "C:\\Program Files\\serialno\\serialno.exe" 'C:\serialno-msi-test.txt' || fail "installed program: status $?"
number=$(stored)
[ -n "$number" ] || fail "the installed program stored nothing"
grep -Eq '^SerialNo = [0-9A-F-]{36}' "$WINEPREFIX/drive_c/serialno-msi-test.txt" || fail "no report"
rm -f "$WINEPREFIX/drive_c/serialno-msi-test.txt"

for step in "out $version upgrading $older to $version" \
            "again $version installing another build of $version over it" \
            "newer $newer upgrading to $newer"; do
  read -r from step_version what <<<"$step"
  install "$(package "$from" "$step_version")" || fail "$what: msiexec /i: status $?"
  expect_entry "$(package "$from" "$step_version")" "$step_version" "$what"
  cmp -s "$installed/serialno.exe" "$folder/serialno.exe" || fail "after $what, the program is not the packaged one"
  [ "$(stored)" = "$number" ] || fail "$what touched the stored serial number"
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
