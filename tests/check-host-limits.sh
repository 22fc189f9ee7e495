#!/usr/bin/env bash
# Passes when the fleet benchmark's check of the host's limits (the sourced
# scripts/host-limits.sh) leaves limits that suffice alone, raises those that
# do not for the run and puts them back, and, where one cannot be raised,
# fails before any guest boots saying which limit to raise and to what. The
# kernel's settings are a stand-in here (a sysctl function over a file), so
# the check runs as anyone and changes nothing of the machine's.
# Usage: check-host-limits.sh HOST_LIMITS_SCRIPT
set -euo pipefail
# shellcheck source=scripts/host-limits.sh
. "$1"
settings=$(mktemp)
trap 'rm -f "$settings"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
writable=yes
# sysctl -n NAME, and sysctl -q -w NAME=VALUE, as the script calls it.
sysctl() {
  if [ "$1" = -n ]; then
    sed -n "s/^$2=//p" "$settings"
  elif [ "$writable" = yes ]; then
    local name=${3%%=*}
    sed -i "s/^$name=.*/$3/" "$settings"
  else
    echo "sysctl: permission denied on key \"${3%%=*}\"" >&2
    return 1
  fi
}
given() { printf 'fs.inotify.max_user_instances=%s\nfs.inotify.max_user_watches=%s\n' "$1" "$2" >"$settings"; }

given 100000 10000000
said=$(raise_host_limits 160 2>&1) || fail "limits that suffice: $said"
[ -z "$said" ] || fail "limits that suffice were spoken of: $said"
[ "$(cat "$settings")" = $'fs.inotify.max_user_instances=100000\nfs.inotify.max_user_watches=10000000' ] ||
  fail "limits that suffice were changed: $(cat "$settings")"

# The host of the report: 1024 instances, as Debian's default.
given 1024 10000000
raise_host_limits 160 >/dev/null || fail "a limit that can be raised was not"
[ "$(sysctl -n fs.inotify.max_user_instances)" = 3072 ] ||
  fail "instances for 160 guests: $(sysctl -n fs.inotify.max_user_instances)"
[ "$(sysctl -n fs.inotify.max_user_watches)" = 10000000 ] || fail "watches that sufficed were changed"
restore_host_limits
[ "$(cat "$settings")" = $'fs.inotify.max_user_instances=1024\nfs.inotify.max_user_watches=10000000' ] ||
  fail "not put back: $(cat "$settings")"

given 1024 8192
writable=no
status=0
said=$(raise_host_limits 160 2>&1) || status=$?
[ "$status" -ne 0 ] || fail "a limit that cannot be raised passed"
grep -qF "160 guests need fs.inotify.max_user_instances of at least 3072, and it is 1024 here" <<<"$said" ||
  fail "the limit to raise is not named: $said"
grep -qF "sysctl -w fs.inotify.max_user_instances=3072" <<<"$said" || fail "how to raise it is not said: $said"
echo "ok: enough is left alone, too little is raised and put back, or named with its value"
