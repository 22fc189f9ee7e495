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
# Two builds of one commit give the same bytes: every time the packages hold
# is SOURCE_DATE_EPOCH (seconds since 1970; unset, the last commit's time),
# and the MSI's product and package codes are derived from its version and
# contents.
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

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$repo" log -1 --format=%ct 2>&1) ||
    refuse "SOURCE_DATE_EPOCH is not set and the last commit's time cannot be read: $SOURCE_DATE_EPOCH"
fi
# The zip's and the cabinet's times are DOS times, which start in 1980.
if ! [[ $SOURCE_DATE_EPOCH =~ ^[0-9]+$ ]] || [ "$SOURCE_DATE_EPOCH" -lt 315532800 ]; then
  refuse "SOURCE_DATE_EPOCH must be a time from 1980 on, in seconds since 1970: '$SOURCE_DATE_EPOCH'"
fi
# The summary's dates are written and read back in local time: in UTC, no
# zone's daylight saving (an hour that comes twice) can move them.
export TZ=UTC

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
# The boot report service, built beside the program: in the MSI only.
service="$(dirname "$program")/serialno-service.exe"
[ -f "$service" ] || refuse "no $service: build the serialno-service target too"
cp "$service" "$stage/$name/serialno-service.exe"
sign "$stage/$name/serialno.exe"
sign "$stage/$name/serialno-service.exe"
# The cabinet takes each file's time from the file.
touch -d "@$SOURCE_DATE_EPOCH" "$stage/$name"/*

# Its entries in one order, each with the one time and a mode of its own
# kind, and nothing of the user who packs it (no owner, no other times).
rm -f "$out/$name.zip"
python3 - "$out/$name.zip" "$stage" "$name" "$SOURCE_DATE_EPOCH" serialno.exe README.txt LICENSE <<'ZIP' ||
import sys, time, zipfile
out, stage, folder, epoch, *names = sys.argv[1:]
when = time.gmtime(int(epoch))[:6]
def entry(path, mode, dos_attributes=0):
    info = zipfile.ZipInfo(path, when)
    info.create_system = 3  # Unix, so that the mode is read
    info.external_attr = mode << 16 | dos_attributes
    return info
with zipfile.ZipFile(out, "w") as archive:
    archive.writestr(entry(folder + "/", 0o40755, 0x10), b"")
    for name in names:
        with open(f"{stage}/{folder}/{name}", "rb") as source:
            data = source.read()
        mode = 0o100755 if name.endswith(".exe") else 0o100644
        archive.writestr(entry(f"{folder}/{name}", mode), data, zipfile.ZIP_DEFLATED)
ZIP
  refuse "could not write $out/$name.zip"

# The MSI's codes, as name-based UUIDs (version 5) in the upgrade code's
# namespace: from the version and the hashes of every file the package holds
# and of what it is built from. Another build of these gives the same codes;
# any change gives others, and so a package that replaces this one.
upgrade_code=$(sed -n 's/.*UpgradeCode="\([0-9A-Fa-f-]*\)".*/\1/p' "$repo/packaging/serialno.wxs")
[ -n "$upgrade_code" ] || refuse "packaging/serialno.wxs names no UpgradeCode"
contents=$( (cd "$stage/$name" && sha256sum -- *) && (cd "$repo" && sha256sum packaging/serialno.wxs scripts/package-windows.sh) 2>&1) ||
  refuse "could not hash the package's files: $contents"
code() { python3 -c 'import sys, uuid; print("{%s}" % str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2])).upper())' \
  "$upgrade_code" "$1 $version"$'\n'"$contents"; }
product_code=$(code product)
package_code=$(code package)

msi="$out/serialno-$version-x64.msi"
(cd "$stage/$name" && wixl -a x64 -D Version="$version" -D ProductCode="$product_code" -o "$msi" "$repo/packaging/serialno.wxs")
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
# Uninstalling takes the report away, and what a killed run left beside it
# (its pattern's short form is what such a file's 8.3 name would be).
msibuild "$msi" -q "INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`FileName\`, \`DirProperty\`, \`InstallMode\`) VALUES ('BootReport', 'ReportFolder', 'serialno.txt', 'REPORTFOLDER', 2)"
msibuild "$msi" -q "INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`FileName\`, \`DirProperty\`, \`InstallMode\`) VALUES ('BootReportTemp', 'ReportFolder', 'SERIAL~*.TMP|.serialno.tmp-*', 'REPORTFOLDER', 2)"
# Started at install only on a live machine: an image is built with
# SERIALNO_IMAGE=1, and each machine made from it reports at its first boot.
# The property is secure, so that it reaches the install's server side
# where it is given with a managed install (Group Policy, Intune).
msibuild "$msi" -q "UPDATE \`Component\` SET \`Condition\` = 'SERIALNO_IMAGE <> \"1\"' WHERE \`Component\` = 'StartAtInstall'"
secure=$(msiinfo export "$msi" Property | tr -d '\r' | awk -F '\t' '$1 == "SecureCustomProperties" { print $2 }')
if [ -n "$secure" ]; then
  msibuild "$msi" -q "UPDATE \`Property\` SET \`Value\` = '$secure;SERIALNO_IMAGE' WHERE \`Property\` = 'SecureCustomProperties'"
else
  msibuild "$msi" -q "INSERT INTO \`Property\` (\`Property\`, \`Value\`) VALUES ('SecureCustomProperties', 'SERIALNO_IMAGE')"
fi

# Last, as the summary says when the package was made and what it is: the
# commit's time and the package code.
made=$(date -d "@$SOURCE_DATE_EPOCH" '+%Y/%m/%d %H:%M:%S')
printf '%s\t%s\n' PropertyId Value i2 l255 _SummaryInformation PropertyId 9 "$package_code" 12 "$made" 13 "$made" \
  >"$stage/_SummaryInformation.idt"
(cd "$stage" && msibuild "$msi" -i _SummaryInformation.idt)

sign "$msi"
ls -l "$out/$name.zip" "$msi"
if [ -z "$signing" ]; then
  echo "$name.zip and $(basename "$msi"): unsigned (set SERIALNO_SIGN_PKCS12 or SERIALNO_SIGN_PKCS11_MODULE to sign)"
elif [ -z "${SERIALNO_SIGN_TIMESTAMP_URL:-}" ]; then
  echo "$name.zip and $(basename "$msi"): signed without a time stamp (a test build)"
else
  echo "$name.zip and $(basename "$msi"): signed and time-stamped"
fi
