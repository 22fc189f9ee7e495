#!/usr/bin/env bash
# Runs serialno.exe under Wine as root, beside links that the host's
# "nobody" made, each leading to a file of root's in a folder only root may
# write. Passes when that file stays whole: a run as root is never led by a
# link an ordinary user could make, whether it names a killed run's
# temporary file, the report itself in a folder that takes no new file, or
# a folder on the report's path, also one swapped for a link while runs go
# on; when each run ends as it should, with status 0 where it could write
# its own file and otherwise status 2 and why, also when the folder is swapped
# for links at the moments Wine names and renames the temporary file by its
# path; and when a link to a device, a FIFO or a socket, a folder or a block
# device at the report's name is told as what it is. Wine shows the
# host's links as the files and folders they lead to, as a Windows junction
# made by a user in a folder open to all (C:\ProgramData) would be seen
# through.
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
# Runs the program 150 times on open/folder/kept while the swapper started
# as $swapper goes on, then stops it: no run may change root's file in
# VICTIM (a folder) nor leave a temporary file there. LABEL names the row.
runs_beside_swapper() {
  local label=$1 victim=$2 run_number status landed=0 refused=0 left
  for run_number in $(seq 150); do
    timeout 60 wine "$program" "$(windows_name "$work/open/folder/kept")" </dev/null \
      >"$work/.out" 2>"$work/.err"
    status=$?
    [ "$status" -eq 2 ] && refused=$((refused + 1))
    if [ "$(cat "$victim/kept")" != "$kept" ] || { [ "$status" -ne 0 ] && [ "$status" -ne 2 ]; }; then
      echo "FAIL ($label, run $run_number): status $status, root's file is $(cat "$victim/kept")"
      echo "  standard error: $(tr -d '\r' <"$work/.err")"
      failures=$((failures + 1))
      landed=1
      break
    fi
  done
  kill "$swapper"
  wait "$swapper" 2>/dev/null
  left=$(find "$victim" -name '.serialno.tmp-*' -printf '%f ')
  if [ -n "$left" ]; then
    echo "FAIL ($label): temporary files left in root's folder: $left"
    failures=$((failures + 1))
  elif [ "$landed" -eq 0 ]; then
    echo "ok: $label during 150 runs ($refused refused with status 2)"
  fi
}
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

# Links to what is no file, at the report's name: a device and a FIFO.
reset
as_nobody ln -s /dev/null "$work/open/device"
run "$work/open/device"
check "a link to a device at the report's name" $? 2 "it leads to a character device, not a file"
as_nobody mkfifo "$work/open/fifo"
as_nobody ln -s "$work/open/fifo" "$work/open/to-fifo"
for name in fifo to-fifo; do
  timeout 60 wine "$program" "$(windows_name "$work/open/$name")" </dev/null >"$work/.out" 2>"$work/.err"
  check "a FIFO reached as $name" $? 2 "it leads to a pipe (a FIFO), not a file"
done

# What is no file at the report's name, or no folder as its folder: told as
# what it is, or with what was being done and the system's number.
reset
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$work/open/socket"
ln -s "$work/open/socket" "$work/open/to-socket"
mkdir "$work/open/folder"
ln -s "$work/open/folder" "$work/open/to-folder"
for row in "socket|a socket, or a device that is not there" \
  "to-socket|a socket, or a device that is not there" \
  "folder|it is a folder, not a file" "to-folder|it is a folder, not a file"; do
  run "$work/open/${row%%|*}"
  check "what is told of ${row%%|*}" $? 2 "${row#*|}"
done
if mknod "$work/open/block" b 7 0 2>/dev/null; then
  run "$work/open/block"
  check "a block device at the report's name" $? 2 "it cannot be examined as a file is"
else
  echo "skipped: no block device can be made here"
fi
timeout 60 wine "$program" '\\?\GLOBALROOT\Device\x' </dev/null >"$work/.out" 2>"$work/.err"
check "a folder of the system's object names" $? 2 "its folder cannot be opened"

# The report's folder swapped, once its checks are done, for a link to
# nobody's folder while the temporary file is made, where every temporary
# name is a link to nobody's file, and then for a link to root's folder
# while it is written: Wine names the new file by the folder's path as it
# is then and renames by that name, so nobody's file would replace root's.
# The run must refuse, with root's file whole and nothing left beside it.
reset
swapper_ready="$work/open/swapper-ready"
as_nobody sh -c "cd '$work/open' && mkdir folder g && echo decoy >folder/kept &&
  echo nobody >g/attack && ln -s g lnk && ln -s '$work/root' lnkv && cd g &&
  for n in \$(seq 0 4 40000); do ln -s '$work/open/g/attack' .serialno.tmp-\$n-0; done"
# A copy nobody can read: the checkout's folders may be closed to them.
install -m 644 "$(dirname "$0")/support/folder_swapper.py" "$work/folder_swapper.py"
timeout 30 runuser -u nobody -- python3 "$work/folder_swapper.py" \
  "$work/open" "$swapper_ready" 1 2>"$work/swapper.err" &
swapper=$!
for _ in $(seq 100); do [ -e "$swapper_ready" ] && break; sleep 0.05; done
if [ ! -e "$swapper_ready" ]; then
  echo "FAIL: the swapper did not start: $(cat "$work/swapper.err")"
  failures=$((failures + 1))
fi
run "$work/open/folder/kept"
status=$?
wait "$swapper"
check "the folder swapped for links while the temporary file is made and written" "$status" 2 \
  "the report's folder changed during the run"
left=$(find "$work/root" -name '.serialno.tmp-*' -printf '%f ')
if [ -n "$left" ]; then
  echo "FAIL (the folder swapped for links): temporary files left in root's folder: $left"
  failures=$((failures + 1))
fi

# The report's folder swapped for a link to root's folder and back, over and
# over, while runs go on: a run that checked the folder before a swap must
# not be steered by it, into replacing root's file or leaving a temporary
# file beside it.
reset
as_nobody mkdir "$work/open/folder"
# One process swapping by system calls, so that a swap may fall anywhere in
# a run, with the name left missing a moment between the folder and the
# link: Wine's own rename takes two paths in one system call, which a swap
# from the folder to the link within microseconds could still split (on
# Windows the rename goes by handle).
# shellcheck disable=SC2016 # perl's own variables
timeout 250 runuser -u nobody -- perl -e 'chdir $ARGV[0] or die;
  sub pause { select(undef, undef, undef, $_[0]) }
  while (1) { rename "folder", "away"; pause(0.0002); symlink $ARGV[1], "folder"; pause(0.002);
    unlink "folder"; rename "away", "folder"; pause(0.002) }' "$work/open" "$work/root" 2>/dev/null &
swapper=$!
sleep 0.2
runs_beside_swapper "the folder swapped for a link" "$work/root"
# The same with a link to a folder of root's on another file system: the
# folder above does not list a folder of another file system as itself (a
# mount point is listed by what it covers), so the folder's own ".." tells.
other=$(mktemp -d -p /dev/shm 2>/dev/null)
if [ -n "$other" ] && [ "$(stat -c %d "$other")" != "$(stat -c %d "$work")" ]; then
  chmod 755 "$other"
  reset
  echo "$kept" >"$other/kept"
  as_nobody mkdir "$work/open/folder"
  as_nobody ln -s "$other" "$work/open/lnk"
  # shellcheck disable=SC2016 # python's own text
  timeout 250 runuser -u nobody -- python3 -c 'import ctypes, os, sys
libc = ctypes.CDLL(None)
os.chdir(sys.argv[1])
while True: libc.syscall(316, -100, b"folder", -100, b"lnk", 2)' "$work/open" 2>/dev/null &
  swapper=$!
  sleep 0.2
  runs_beside_swapper "the folder swapped with a link to another file system" "$other"
  rm -rf "$other"
else
  [ -n "$other" ] && rm -rf "$other"
  echo "skipped: no folder on another file system (/dev/shm) to swap in"
fi
exit $((failures > 0))
