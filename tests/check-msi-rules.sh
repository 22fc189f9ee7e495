#!/usr/bin/env bash
# Passes when an MSI keeps the rules a Windows packager's validation (the
# ICE rules) holds it to where wixl leaves them to us, read from its tables:
# - ICE03: a file name that is no 8.3 name (File, RemoveFile) comes with its
#   short form, as "SHORT~1.EXT|long name";
# - ICE18: a component without a key path has a CreateFolder row for its
#   folder, which is then what says whether it is installed;
# - a public property a component's condition reads is a secure custom
#   property, so that a managed install passes it to the server side;
# - and each program it installs carries an application manifest that says
#   Windows 10 and later and long paths, as serialno.exe's does.
# Every fault is told, one line each, before the status says there were any.
# Usage: check-msi-rules.sh MSI
set -euo pipefail
msi=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
faults=0
fault() { echo "FAIL: $*"; faults=$((faults + 1)); }
# A table's rows, without its three header lines, the fields apart by a
# unit separator: read splits at each one, as at no tab.
rows() { msiinfo export "$msi" "$1" | tr -d '\r' | tail -n +4 | tr '\t' '\037'; }

# An 8.3 name, and a long one: none of the characters either may not hold
# (the wildcards * and ? only where a pattern may have them).
short_name() {
  local not='[^\\|<>:/"+,;=\[\]. *?]'
  [ -z "${2:-}" ] || not='[^\\|<>:/"+,;=\[\]. ]'
  LC_ALL=C grep -qP "^$not{1,8}(\\.$not{0,3})?\$" <<<"$1"
}
long_name() {
  local not='[^\\|<>:/"*?]'
  [ -z "${2:-}" ] || not='[^\\|<>:/"]'
  LC_ALL=C grep -qP "^$not+\$" <<<"$1"
}
# TABLE's row KEY names NAME; WILDCARDS are the pattern characters it may hold.
check_name() {
  local table=$1 key=$2 name=$3 wildcards=${4:-}
  [ -n "$name" ] || return 0
  if [[ $name == *'|'* ]]; then
    short_name "${name%%|*}" "$wildcards" ||
      fault "ICE03: $table row $key: '${name%%|*}' is no 8.3 name (in '$name')"
    long_name "${name#*|}" "$wildcards" || fault "ICE03: $table row $key: '${name#*|}' is no file name"
  else
    short_name "$name" "$wildcards" ||
      fault "ICE03: $table row $key names '$name', no 8.3 name, without its short form ('SHORT~1.EXT|$name')"
  fi
}
while IFS=$'\037' read -r key _ name _; do
  check_name File "$key" "$name"
done < <(rows File)
while IFS=$'\037' read -r key _ name _; do
  check_name RemoveFile "$key" "$name" '*?'
done < <(rows RemoveFile)

creates=$(rows CreateFolder)
while IFS=$'\037' read -r component _ folder _ _ key_path; do
  [ -z "$key_path" ] || continue
  grep -qxF "$folder"$'\037'"$component" <<<"$creates" ||
    fault "ICE18: the component $component has no key path and no CreateFolder row for its folder $folder"
done < <(rows Component)

secure=";$(rows Property | awk -F '\037' '$1 == "SecureCustomProperties" { print $2 }');"
while IFS=$'\037' read -r component _ _ _ condition _; do
  # Public properties are named in capitals, outside the quoted texts; the
  # operators are words too.
  # shellcheck disable=SC2001 # a pattern bash's replacement cannot say
  while read -r property; do
    [[ -z $property || $secure == *";$property;"* ]] ||
      fault "the component $component's condition reads $property, which is not in SecureCustomProperties ('${secure//;/ }')"
  done < <(sed 's/"[^"]*"//g' <<<"$condition" | grep -oP '\b[A-Z][A-Z0-9_]*\b' | grep -vxE 'NOT|AND|OR|XOR|EQV|IMP' | sort -u)
done < <(rows Component)

# The manifest as the program carries it: the assembly element of its resources.
mkdir "$work/files"
msiextract -C "$work/files" "$msi" >/dev/null
windows10='<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>'
while IFS= read -r -d '' program; do
  manifest=$(tr -d '\0' <"$program" | sed -n '/<assembly /,/<\/assembly>/p')
  name=$(basename "$program")
  if [ -z "$manifest" ]; then
    fault "$name has no application manifest"
    continue
  fi
  grep -qF "$windows10" <<<"$manifest" || fault "$name's manifest does not say Windows 10 and later: $manifest"
  grep -q '<longPathAware [^>]*>true</longPathAware>' <<<"$manifest" ||
    fault "$name's manifest does not ask for long paths: $manifest"
done < <(find "$work/files" -type f -iname '*.exe' -print0)

[ "$faults" -eq 0 ] || { echo "FAIL: $faults faults in $msi"; exit 1; }
echo "ok: $msi keeps the packagers' rules checked here"
