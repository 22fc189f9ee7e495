#!/usr/bin/env bash
# Packs a built serialno.exe for Windows fleets: OUT/serialno-VERSION-win64.zip
# (serialno.exe, README.md, LICENSE) and OUT/serialno-VERSION-x64.msi (those
# and the boot report service, serialno-service.exe from beside PROGRAM), the
# program signed for AppLocker and WDAC publisher rules when
# SERIALNO_SIGN_PKCS12 names a PKCS#12 file (password in
# SERIALNO_SIGN_PASSWORD, optional SERIALNO_SIGN_TIMESTAMP_URL); the MSI is
# signed after it is made.
# Usage: package-windows.sh PROGRAM VERSION OUT
set -euo pipefail
program=$1
version=$2
out=$(mkdir -p "$3" && cd "$3" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# Signs FILE in place, reading the password from a file only this user can
# read, so that it never shows in a command line or in the output.
sign() {
  [ -n "${SERIALNO_SIGN_PKCS12:-}" ] || return 0
  local file=$1 signed="$stage/signed.tmp" pass="$stage/pass"
  (umask 077 && printf '%s' "${SERIALNO_SIGN_PASSWORD:-}" >"$pass")
  local timestamp=()
  [ -z "${SERIALNO_SIGN_TIMESTAMP_URL:-}" ] || timestamp=(-ts "$SERIALNO_SIGN_TIMESTAMP_URL")
  osslsigncode sign -pkcs12 "$SERIALNO_SIGN_PKCS12" -readpass "$pass" -h sha256 \
    -n serialno "${timestamp[@]}" -in "$file" -out "$signed" >/dev/null
  rm -f "$pass"
  mv "$signed" "$file"
  echo "signed $(basename "$file")"
}

name="serialno-$version-win64"
mkdir "$stage/$name"
# Linked stripped (-s): copied as it is.
cp "$program" "$stage/$name/serialno.exe"
cp "$repo/README.md" "$repo/LICENSE" "$stage/$name/"
sign "$stage/$name/serialno.exe"

rm -f "$out/$name.zip"
(cd "$stage" && cmake -E tar cf "$out/$name.zip" --format=zip "$name")

msi="$out/serialno-$version-x64.msi"
# The boot report service, built beside the program: in the MSI only.
service="$(dirname "$program")/serialno-service.exe"
if [ ! -f "$service" ]; then
  echo "package-windows: no $service: build the serialno-service target too" >&2
  exit 1
fi
cp "$service" "$stage/$name/serialno-service.exe"
sign "$stage/$name/serialno-service.exe"
# What Programs shows as the installed size: the three files, in KiB.
size=$(du -c -k --apparent-size "$stage/$name"/* | tail -n 1 | cut -f 1)
(cd "$stage/$name" &&
  wixl -a x64 -D Version="$version" -D EstimatedSize="$size" -o "$msi" "$repo/packaging/serialno.wxs")
# wixl leaves the program's File version empty; Windows Installer compares it
# when a newer package replaces the file.
msibuild "$msi" -q "UPDATE \`File\` SET \`Version\` = '$version.0' WHERE \`File\` = 'serialno.exe'"
# The major upgrade's rule includes its maximum (msidbUpgradeAttributesVersionMaxInclusive,
# 512), so that another build of the same version replaces the installed one
# rather than sitting beside it. wixl writes the rule without it, and the
# attribute is part of the row's key: the row is made again.
read -r code minimum maximum attributes <<<"$(msiinfo export "$msi" Upgrade | tr -d '\r' |
  awk -F '\t' '$7 == "WIX_UPGRADE_DETECTED" { print $1, ($2 == "" ? "-" : $2), $3, $5 }')"
if [ "$minimum" != - ] || [ "$maximum" != "$version" ]; then
  echo "unexpected upgrade rule in $msi: $code $minimum $maximum $attributes" >&2
  exit 1
fi
msibuild "$msi" -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'"
msibuild "$msi" -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('$code', '$version', $((attributes | 512)), 'WIX_UPGRADE_DETECTED')"

# The boot report's folder, its removal, and the start at install: what wixl
# cannot say. The folder's security: SYSTEM and Administrators full control,
# Users read and execute only, nothing inherited from ProgramData, where
# anyone may create files.
cat >"$stage/MsiLockPermissionsEx.idt" <<'TABLE'
MsiLockPermissionsEx	LockObject	Table	SDDLText	Condition
s72	s72	s32	s0	S255
MsiLockPermissionsEx	MsiLockPermissionsEx
ReportFolder	REPORTFOLDER	CreateFolder	O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)	
TABLE
msibuild "$msi" -i "$stage/MsiLockPermissionsEx.idt"
# The service's File row as Windows Installer treats a versioned file: its
# version and language set, and no hash (hashes are for unversioned files).
msibuild "$msi" -q "UPDATE \`File\` SET \`Version\` = '$version.0', \`Language\` = '1033' WHERE \`File\` = 'serialno_service.exe'"
msibuild "$msi" -q "DELETE FROM \`MsiFileHash\` WHERE \`File_\` = 'serialno_service.exe'"
# Uninstalling takes the report away, and what a killed run left beside it.
msibuild "$msi" -q "INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`FileName\`, \`DirProperty\`, \`InstallMode\`) VALUES ('BootReport', 'ReportFolder', 'serialno.txt', 'REPORTFOLDER', 2)"
msibuild "$msi" -q "INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`FileName\`, \`DirProperty\`, \`InstallMode\`) VALUES ('BootReportTemp', 'ReportFolder', '.serialno.tmp-*', 'REPORTFOLDER', 2)"
# Started at install only on a live machine: an image is built with
# SERIALNO_IMAGE=1, and each machine made from it reports at its first boot.
msibuild "$msi" -q "UPDATE \`Component\` SET \`Condition\` = 'SERIALNO_IMAGE <> \"1\"' WHERE \`Component\` = 'StartAtInstall'"

sign "$msi"
ls -l "$out/$name.zip" "$msi"
