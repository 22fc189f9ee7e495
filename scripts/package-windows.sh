#!/usr/bin/env bash
# Packs a built serialno.exe for Windows fleets: OUT/serialno-VERSION-win64.zip
# (serialno.exe, README.txt, LICENSE) and OUT/serialno-VERSION-x64.msi (those
# and the boot report service, serialno-service.exe from beside PROGRAM).
# Signing, for AppLocker and WDAC publisher rules (the program, then the MSI
# once it is made), with a key in one of:
#   SERIALNO_SIGN_PKCS12          a PKCS#12 file (password in SERIALNO_SIGN_PASSWORD)
#   SERIALNO_SIGN_PKCS11_MODULE   a token's PKCS#11 module, with
#     SERIALNO_SIGN_PKCS11_KEY    the key's pkcs11: URI, SERIALNO_SIGN_CERT the
#                                 certificate file, the PIN in SERIALNO_SIGN_PASSWORD
# A signature is time-stamped (SERIALNO_SIGN_TIMESTAMP_URL, an RFC 3161 time-stamp
# authority), so that it stays valid after the certificate expires; only a test
# build (SERIALNO_SIGN_TEST=1) is signed without. The last line says whether the
# packages are signed.
# Usage: package-windows.sh PROGRAM VERSION OUT
set -euo pipefail
program=$1
version=$2
repo=$(cd "$(dirname "$0")/.." && pwd)
refuse() { echo "package-windows.sh: $*" >&2; exit 1; }

# What is asked for is checked before anything is made.
signing=
if [ -n "${SERIALNO_SIGN_PKCS12:-}" ] && [ -n "${SERIALNO_SIGN_PKCS11_MODULE:-}" ]; then
  refuse "both SERIALNO_SIGN_PKCS12 and SERIALNO_SIGN_PKCS11_MODULE are set: name one key"
elif [ -n "${SERIALNO_SIGN_PKCS12:-}" ]; then
  [ -r "$SERIALNO_SIGN_PKCS12" ] || refuse "cannot read the PKCS#12 file '$SERIALNO_SIGN_PKCS12'"
  signing=pkcs12
elif [ -n "${SERIALNO_SIGN_PKCS11_MODULE:-}" ]; then
  [ -n "${SERIALNO_SIGN_PKCS11_KEY:-}" ] ||
    refuse "SERIALNO_SIGN_PKCS11_KEY must name the key in the token (a pkcs11: URI)"
  [ -r "${SERIALNO_SIGN_CERT:-}" ] ||
    refuse "SERIALNO_SIGN_CERT must name the signing certificate's file (cannot read '${SERIALNO_SIGN_CERT:-}')"
  signing=pkcs11
fi
if [ -n "$signing" ] && [ -z "${SERIALNO_SIGN_TIMESTAMP_URL:-}" ] && [ "${SERIALNO_SIGN_TEST:-}" != 1 ]; then
  refuse "a signature without a time stamp stops being valid when the certificate expires:" \
    "set SERIALNO_SIGN_TIMESTAMP_URL to an RFC 3161 time-stamp authority," \
    "or SERIALNO_SIGN_TEST=1 for a test build"
fi

out=$(mkdir -p "$3" && cd "$3" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# Signs FILE in place, reading the password or PIN from a file only this user
# can read, so that it never shows in a command line or in the output.
sign() {
  [ -n "$signing" ] || return 0
  local file=$1 signed="$stage/signed.tmp" pass="$stage/pass" key=()
  (umask 077 && printf '%s' "${SERIALNO_SIGN_PASSWORD:-}" >"$pass")
  if [ "$signing" = pkcs12 ]; then
    key=(-pkcs12 "$SERIALNO_SIGN_PKCS12")
  else
    key=(-pkcs11module "$SERIALNO_SIGN_PKCS11_MODULE" -certs "$SERIALNO_SIGN_CERT"
         -key "$SERIALNO_SIGN_PKCS11_KEY")
  fi
  local timestamp=()
  [ -z "${SERIALNO_SIGN_TIMESTAMP_URL:-}" ] || timestamp=(-ts "$SERIALNO_SIGN_TIMESTAMP_URL")
  if ! osslsigncode sign "${key[@]}" -readpass "$pass" -h sha256 \
      -n serialno "${timestamp[@]}" -in "$file" -out "$signed" >"$stage/sign.log" 2>&1; then
    rm -f "$pass"
    # osslsigncode's reasons, on the one line of the refusal.
    refuse "could not sign $(basename "$file"): $(grep -v -e '^Engine ' -e '^Failed$' "$stage/sign.log" |
      sed 's/^[0-9A-F]*:error:[0-9A-F]*://' | tr '\n' ' ')"
  fi
  rm -f "$pass"
  mv "$signed" "$file"
  echo "signed $(basename "$file")"
}

name="serialno-$version-win64"
mkdir "$stage/$name"
# Linked stripped (-s): copied as it is.
cp "$program" "$stage/$name/serialno.exe"
# The Windows README, with the line ends Notepad and type show as lines.
sed 's/$/\r/' "$repo/packaging/README.txt" >"$stage/$name/README.txt"
cp "$repo/LICENSE" "$stage/$name/"
sign "$stage/$name/serialno.exe"

rm -f "$out/$name.zip"
(cd "$stage" && cmake -E tar cf "$out/$name.zip" --format=zip "$name")

msi="$out/serialno-$version-x64.msi"
# The boot report service, built beside the program: in the MSI only.
service="$(dirname "$program")/serialno-service.exe"
[ -f "$service" ] || refuse "no $service: build the serialno-service target too"
cp "$service" "$stage/$name/serialno-service.exe"
sign "$stage/$name/serialno-service.exe"
(cd "$stage/$name" && wixl -a x64 -D Version="$version" -o "$msi" "$repo/packaging/serialno.wxs")
# wixl leaves a program's File version and language empty and hashes it as
# if it had no version. Windows Installer decides whether to replace an
# installed file by its version, and keeps hashes for unversioned files only:
# each program's row takes the version and language of its own version
# resource, and loses its hash.
version_row() {
  local file=$1 path=$2 resource file_version language
  resource=$(x86_64-w64-mingw32-windres -i "$path" -O rc 2>/dev/null | tr -d '\r') ||
    refuse "cannot read the resources of $path"
  file_version=$(sed -n 's/^ *FILEVERSION *\([0-9]*\), *\([0-9]*\), *\([0-9]*\), *\([0-9]*\)$/\1.\2.\3.\4/p' <<<"$resource")
  language=$(sed -n 's/^ *VALUE "Translation", *\(0x[0-9A-Fa-f]*\),.*/\1/p' <<<"$resource" | head -n 1)
  [[ -n $file_version && -n $language ]] ||
    refuse "$(basename "$path") has no version resource with a version and a language"
  msibuild "$msi" -q "UPDATE \`File\` SET \`Version\` = '$file_version', \`Language\` = '$((language))' WHERE \`File\` = '$file'"
  msibuild "$msi" -q "DELETE FROM \`MsiFileHash\` WHERE \`File_\` = '$file'"
}
while IFS=$'\t' read -r row file_name; do
  version_row "$row" "$stage/$name/${file_name##*|}"
done < <(msiinfo export "$msi" File | tr -d '\r' | tail -n +4 | cut -f 1,3 | grep -iP '\.(exe|dll)$')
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
# Uninstalling takes the report away, and what a killed run left beside it.
msibuild "$msi" -q "INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`FileName\`, \`DirProperty\`, \`InstallMode\`) VALUES ('BootReport', 'ReportFolder', 'serialno.txt', 'REPORTFOLDER', 2)"
msibuild "$msi" -q "INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`FileName\`, \`DirProperty\`, \`InstallMode\`) VALUES ('BootReportTemp', 'ReportFolder', '.serialno.tmp-*', 'REPORTFOLDER', 2)"
# Started at install only on a live machine: an image is built with
# SERIALNO_IMAGE=1, and each machine made from it reports at its first boot.
msibuild "$msi" -q "UPDATE \`Component\` SET \`Condition\` = 'SERIALNO_IMAGE <> \"1\"' WHERE \`Component\` = 'StartAtInstall'"

sign "$msi"
ls -l "$out/$name.zip" "$msi"
if [ -z "$signing" ]; then
  echo "$name.zip and $(basename "$msi"): unsigned (set SERIALNO_SIGN_PKCS12 or SERIALNO_SIGN_PKCS11_MODULE to sign)"
elif [ -z "${SERIALNO_SIGN_TIMESTAMP_URL:-}" ]; then
  echo "$name.zip and $(basename "$msi"): signed without a time stamp (a test build)"
else
  echo "$name.zip and $(basename "$msi"): signed and time-stamped"
fi
