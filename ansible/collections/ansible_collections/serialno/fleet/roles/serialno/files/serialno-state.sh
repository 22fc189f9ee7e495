# shellcheck shell=sh disable=SC2154
# What serialno's boot unit last reported on this host, as one line of JSON:
# the serial number, whether that run kept it, and why there is none. It only
# reads (the report, the unit's state, the package database), in plain sh, so
# that a host spends a few milliseconds on it. Two variables come first:
# report, the report's path, and fact, the installed local fact to describe
# too, or empty. The local fact (serialno.fact.j2) is this script after the
# report's path; collect and deploy send it, after both, as the one command
# they run on each host.
unit=serialno.service
# Only the JSON goes out: a message here would spoil it.
exec 2>/dev/null

# json VALUE: prints VALUE as a JSON string, backslashes and quotes escaped,
# control characters (none belongs in what is shown here) dropped. Most
# values need neither, and are printed without the pipeline; nor is it run
# in a subshell of its own. Together that was most of what this cost.
json() {
  case $1 in
  *[\\\"]* | *[[:cntrl:]]*)
    printf '"%s"' "$(printf '%s' "$1" | tr -d '\000-\037' | sed 's/[\\"]/\\&/g')" ;;
  *) printf '"%s"' "$1" ;;
  esac
}
# field NAME VALUE: prints the next member of the object.
field() {
  printf ', "%s": ' "$1"
  json "$2"
}

# dpkg's status letters ("ii" once installed) and the installed version.
package=$(dpkg-query --show --showformat='${db:Status-Abbrev}${Version}' serialno) || package=
letters=${package%% *}
version=${package#* }
[ "$letters" = ii ] || version=

# How the unit's last run ended.
load='' enabled='' active='' code='' exited=0
while IFS='=' read -r key value; do
  case $key in
  LoadState) load=$value ;;
  UnitFileState) enabled=$value ;;
  ActiveState) active=$value ;;
  ExecMainStatus) code=$value ;;
  ExecMainExitTimestampMonotonic) exited=$value ;;
  esac
done <<EOF
$(systemctl show --property=LoadState,UnitFileState,ActiveState,ExecMainStatus,ExecMainExitTimestampMonotonic $unit)
EOF
state="${enabled:-?}, ${active:-?}"
# The exit status counts only once the unit has run since the boot.
[ "${exited:-0}" != 0 ] || code=''
said="exit status $code"
[ -n "$code" ] || said="$unit has not run since boot ($state)"

# read_report: line becomes the report's first line (of its first 4096
# bytes) without CRs; only a line with one costs a second process.
newline='
'
cr=$(printf '\r')
read_report() {
  line=$(head -c 4096 -- "$report")
  line=${line%%"$newline"*}
  case $line in
  *"$cr"*) line=$(printf '%s' "$line" | tr -d '\r') ;;
  esac
}
serial='' line=''
if [ "$letters" != ii ] || [ "$load" = not-found ]; then
  status=not-installed detail="serialno is not installed${letters:+ (dpkg: $letters)}"
  [ "$letters" != ii ] || detail="$unit is not installed"
elif [ ! -e "$report" ]; then
  status=no-report detail="no report; $unit: $state"
elif [ ! -r "$report" ]; then
  status=failed detail="$report: not readable"
elif read_report && [ "${line#SerialNo = }" = "$line" ]; then
  status=unreadable detail="$said: $line"
else
  serial=${line#SerialNo = }
  case $code in
  0) status=ok detail=$said ;;
  1) status=not-kept detail="$said: not kept, the next run makes another number" ;;
  *) status=unverified detail=$said ;;
  esac
fi
kept=false
[ "$status" != ok ] || kept=true
error=''
[ -n "$serial" ] || error=${line:-$detail}

printf '{"serial": '
json "$serial"
field status "$status"
printf ', "kept": %s, "exit_status": %s' "$kept" "${code:-null}"
field detail "$detail"
field error "$error"
field report "$report"
field version "$version"
field unit "$state"
# deploy's read also asks how the installed fact compares with the one it
# would install.
if [ -n "$fact" ]; then
  sum=$(sha1sum <"$fact")
  field fact_sha1 "${sum%% *}"
  field fact_mode "$(stat -c %04a "$fact")"
fi
echo '}'
