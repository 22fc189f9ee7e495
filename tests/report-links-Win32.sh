#!/usr/bin/env bash
# Runs serialno.exe under Wine as root, beside links that the host's
# "nobody" made, each leading to a file of root's in a folder only root may
# write. Passes when that file stays whole: a run as root is never led by a
# link an ordinary user could make, whether it names a killed run's
# temporary file, the report itself in a folder that takes no new file, or
# a folder on the report's path; and when each run ends as it should, with
# status 0 where it could write its own file and otherwise status 2 and why. Wine shows the host's links as the files
# and folders they lead to, as a Windows junction made by a user in a folder
# open to all (C:\ProgramData) would be seen through.
# Usage: report-links-Win32.sh PROGRAM; Wine's prefix from the environment.
# Needs root (mounting, and "nobody" to make the links); skipped otherwise.
set -uo pipefail
program=$(realpath "$1")
if [ "$(id -u)" -ne 0 ] || ! id nobody >/dev/null 2>&1; then
  echo "skipped: needs root and the user nobody"
  exit 0
fi
work=$(mktemp -d)
chmod 755 "$work"
trap 'umount "$work/full" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -m 1777 "$work/open" "$work/full"
mkdir -m 755 "$work/root"
as_nobody() { timeout 10 runuser -u nobody -- "$@"; }
# Probed, not assumed: the system's temporary folder may be closed to them.
if ! as_nobody test -w "$work/open"; then
  echo "skipped: missing prerequisite SECOND_USER (the test's folder is closed to nobody)"
  exit 0
fi
# The Windows name of a host path, as Wine's Z: drive shows it.
windows_name() { printf 'Z:%s' "${1//\//\\}"; }
run() { timeout 60 wine "$program" "$(windows_name "$1")" </dev/null >"$work/.out" 2>"$work/.err"; }
kept='a file of root that no run may touch'
failures=0
# check ROW STATUS EXPECTED-STATUS [TEXT STANDARD ERROR MUST HOLD]
check() {
  local row=$1 status=$2 expected=$3 told=${4:-} errors
  errors=$(tr -d '\r' <"$work/.err")
  if [ "$(cat "$work/root/kept" 2>/dev/null)" != "$kept" ]; then
    echo "FAIL ($row): status $status, root's file is $(cat "$work/root/kept" 2>/dev/null || echo gone)"
  elif [ "$status" != "$expected" ]; then
    echo "FAIL ($row): status $status, not $expected"
  elif ! grep -qF -- "$told" <<<"$errors"; then
    echo "FAIL ($row): not told '$told'"
  else
    echo "ok: $row"
    return
  fi
  echo "  standard error: $errors"
  failures=$((failures + 1))
}
reset() {
  rm -rf "${work:?}/open/"* "${work:?}/open/".[!.]* "${work:?}/root/"*
  echo "$kept" >"$work/root/kept"
}

# A killed run's temporary name (its process id is no process's).
for stale in .serialno.tmp-4000000001-0 .report.txt.tmp-4000000002-0; do
  reset
  as_nobody ln -s "$work/root/kept" "$work/open/$stale"
  run "$work/open/report.txt"
  check "a link at the temporary name $stale" $? 0
done

# The report's own name, in a folder where no file can be made.
reset
if mount -t tmpfs -o size=1M,nr_inodes=8,mode=1777 tmpfs "$work/full" 2>/dev/null; then
  as_nobody sh -c "ln -s '$work/root/kept' '$work/full/report.txt'; n=0; while : 2>/dev/null >'$work/full/fill'\$n; do n=\$((n + 1)); done"
  run "$work/full/report.txt"
  check "a link at the report's name in a full folder" $? 2 \
    "its name leads to another file than the report's own (a link), which is not written through"
  umount "$work/full"
else
  echo "skipped: no tmpfs can be mounted here"
fi

# A folder on the report's path.
reset
as_nobody ln -s "$work/root" "$work/open/folder"
run "$work/open/folder/kept"
check "a link as the report's folder" $? 2 "its folder is reached through a link that leads to"
exit $((failures > 0))
