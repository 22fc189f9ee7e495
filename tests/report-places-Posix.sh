#!/usr/bin/env bash
# Passes when, run as root, the report never lands on the stored value nor
# on what the system or another user owns, however the report's place is
# reached: the standard output opened on the value, the value bind-mounted
# over a report in a folder that takes no new file, a link or a new name
# below /dev, and a ".." after a root folder that any user may move
# elsewhere meanwhile.
# Usage: report-places-Posix.sh SERIALNO. Status 77: not root, or a tool
# the rows need is missing.
set -uo pipefail
program=$1
[ "$(id -u)" = 0 ] || { echo "skipped: needs root"; exit 77; }
for tool in unshare strace runuser mount; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
done
work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
export SERIALNO_REGISTRY_ROOT=$work/store
value=$work/store/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV/EncodedSerialNumber
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

timeout 20 "$program" "$work/first.txt" 2>/dev/null || { echo "the first run failed"; exit 1; }
cp "$value" "$work/value.kept"

# Each row leaves the value as it was, or says so and puts it back.
value_kept() {
  cmp -s "$value" "$work/value.kept" && return 0
  cp "$work/value.kept" "$value"
  return 1
}

row_stdout_on_the_value() {
  timeout 20 "$program" - 1<>"$value" 2>"$work/err"
  local status=$?
  value_kept || fail "'-' with standard output on the value: status $status, value overwritten"
  if [ "$status" != 3 ] ||
    ! grep -q "^serialno: the report '-' lies inside the store; nothing was done" "$work/err"; then
    fail "'-' with standard output on the value: status $status, $(cat "$work/err")"
  fi
}

row_bind_mounted_value() {
  local view=$work/ro
  mkdir "$view"
  # shellcheck disable=SC2016  # expanded by the inner shell
  timeout 20 unshare -m --propagation private bash -c '
    mount -t tmpfs -o size=64k tmpfs "$1" && : >"$1/report" &&
      mount --bind "$2" "$1/report" && mount -o remount,ro "$1" &&
      timeout 20 "$3" "$1/report"' _ "$view" "$value" "$program" 2>"$work/err"
  local status=$?
  value_kept || fail "the value bind-mounted as a report in a read-only folder: status $status," \
    "value overwritten"
  if [ "$status" != 2 ] || ! grep -q ": the report would lie inside the store$" "$work/err"; then
    fail "the value bind-mounted as a report: status $status, $(cat "$work/err")"
  fi
}

# In a /dev of the row's own: a link there and a new name there are left as
# they are, and a device named directly is written.
row_below_dev() {
  local seen kind made null
  # shellcheck disable=SC2016  # expanded by the inner shell
  seen=$(timeout 20 unshare -m --propagation private bash -c '
    mount -t tmpfs tmpfs /dev && mknod -m 666 /dev/null c 1 3 && mkdir /dev/char &&
      ln -s ../null /dev/char/1:3 || exit 1
    timeout 20 "$1" /dev/char/1:3 2>/dev/null
    timeout 20 "$1" /dev/newname 2>/dev/null
    timeout 20 "$1" /dev/null 2>/dev/null
    echo "$?"
    stat -c %F /dev/char/1:3
    if [ -e /dev/newname ]; then echo made; else echo absent; fi' _ "$program")
  { read -r null; read -r kind; read -r made; } <<<"$seen"
  [ "$kind" = "symbolic link" ] || fail "/dev/char/1:3 became a $kind"
  [ "$made" = absent ] || fail "/dev/newname was made"
  [ "$null" = 0 ] || fail "/dev/null named directly: status $null"
}

row_dotdot_after_a_movable_root_folder() {
  local place=$work/dd
  mkdir -p "$place/user" "$place/sticky"
  chmod 1777 "$place/sticky"
  echo "root's own" >"$place/sticky/report"
  chown nobody "$place/user"
  # Probed, not assumed: the system's temporary folder may be closed to them.
  if ! timeout 10 runuser -u nobody -- test -w "$place/user"; then
    echo "skipped: the '..' row (missing prerequisite SECOND_USER (the test's folder is closed to nobody))"
    return
  fi
  mkdir -m 0777 "$place/user/movable"
  ln -s "$place/user" "$place/link"
  # The run is slowed at each look at a folder; the user moves the folder
  # as the write's own walk looks at it, between that look and its "..".
  timeout 30 strace -o "$place/trace" -e trace=newfstatat \
    -e inject=newfstatat:delay_exit=300000 \
    "$program" "$place/link/movable/../report" 2>"$work/err" &
  local run=$!
  # Bounded by time, not by turns: under load each turn takes longer.
  local seen=0 until=$((SECONDS + 20))
  while [ "$seen" -lt 2 ] && [ "$SECONDS" -lt "$until" ]; do
    seen=$(grep -c 'movable", {st_mode=S_IFDIR|0777' "$place/trace" 2>/dev/null)
    seen=${seen:-0}
    sleep 0.01
  done
  timeout 10 runuser -u nobody -- mv "$place/user/movable" "$place/sticky/moved"
  wait "$run"
  [ "$(cat "$place/sticky/report")" = "root's own" ] ||
    fail "'..' after a root folder the user moved: root's file in the sticky folder replaced"
}

row_stdout_on_the_value
# A chroot (a clean build root, say) gives no mount namespace of its own.
if timeout 10 unshare -m --propagation private sh -c 'mount -t tmpfs t /mnt' 2>/dev/null; then
  row_bind_mounted_value
  row_below_dev
else
  echo "skipped: the bind-mount and /dev rows (missing prerequisite MOUNT_NAMESPACE)"
fi
row_dotdot_after_a_movable_root_folder
[ "$failures" = 0 ] || exit 1
echo "ok: no report landed where it must not"
