#!/usr/bin/env bash
# Passes when the scripts' package installs wait for another apt or dpkg
# that holds a lock, the package lists' one (apt-get update) and dpkg's (an
# install), say so, and go on once it is let go; and fail, naming the lock,
# when it is held past the wait. apt works in a scratch copy of its folders
# (APT_CONFIG), so the machine's own locks and lists are never touched.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# need_packages would go through sudo, which drops APT_CONFIG.
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
command -v python3 >/dev/null || { echo "skipped: needs python3 to hold a lock"; exit 77; }
. "$repo/scripts/deps.sh"
scratch=$(mktemp -d)
trap 'kill "${holder:-}" 2>/dev/null || true; rm -rf "$scratch"' EXIT
mkdir -p "$scratch"/{lists/partial,dpkg,cache/archives/partial,sources.list.d}
touch "$scratch/dpkg/status" "$scratch/sources.list"
cat >"$scratch/apt.conf" <<CONF
Dir::State::Lists "$scratch/lists";
Dir::State::status "$scratch/dpkg/status";
Dir::Cache "$scratch/cache";
Dir::Etc::sourcelist "$scratch/sources.list";
Dir::Etc::sourceparts "$scratch/sources.list.d";
CONF
export APT_CONFIG=$scratch/apt.conf
# Not in the empty sources, nor installed: apt-get is run, and its install
# ends with "Unable to locate package" once it has the locks.
absent=serialno-no-such-package
unlocated="Unable to locate package $absent"
failures=0
fail() { echo "not ok: $*"; failures=$((failures + 1)); }

# Holds LOCK as apt and dpkg do (fcntl) for SECONDS, in the background.
hold() {
  python3 -c 'import fcntl, sys, time
with open(sys.argv[1], "a") as lock:
    fcntl.lockf(lock, fcntl.LOCK_EX)
    print("held", flush=True)
    time.sleep(float(sys.argv[2]))' "$1" "$2" >"$scratch/held" &
  holder=$!
  # Bounded by time, whatever the load: a holder that never holds fails the case.
  local until=$((SECONDS + 30))
  until [ -s "$scratch/held" ] || [ "$SECONDS" -ge "$until" ]; do sleep 0.1; done
  [ -s "$scratch/held" ] || fail "the lock $1 could not be held"
  rm -f "$scratch/held"
}

# Case: the lock held, for how long, the wait allowed, what is said while it
# waits, and how the run ends: an absent package once it has the locks, or
# the held lock once the wait is over.
while IFS='|' read -r name lock seconds wait said ends; do
  hold "$scratch/$lock" "$seconds"
  started=$SECONDS
  status=0
  # Bounded by the wait allowed; CTest's time limit stands behind it.
  (APT_LOCK_TIMEOUT=$wait && need_packages "$absent") >"$scratch/out" 2>&1 || status=$?
  took=$((SECONDS - started))
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  if [ "$status" -eq 0 ]; then
    fail "$name: status $status"
  elif ! grep -qF "$said" "$scratch/out" || ! grep -qF "$ends" "$scratch/out"; then
    fail "$name: '$said' and '$ends' are not both in: $(cat "$scratch/out")"
  elif [ "$ends" = "$unlocated" ] && [ "$took" -lt "$seconds" ]; then
    fail "$name: went on after $took s, while the lock was held for $seconds s"
  elif [ "$ends" != "$unlocated" ] && [ "$took" -ge "$seconds" ]; then
    fail "$name: waited $took s, past its $wait s"
  else
    echo "ok: $name ($took s)"
  fi
done <<CASES
update waits for the lists' lock|lists/lock|4|60|Waiting up to 60 s for another package manager: Could not get lock $scratch/lists/lock|$unlocated
the install waits for dpkg's lock|dpkg/lock-frontend|4|60|Waiting for cache lock: Could not get lock $scratch/dpkg/lock-frontend|$unlocated
a lock held past the wait is named|lists/lock|30|3|Waiting up to 3 s|E: Could not get lock $scratch/lists/lock
CASES
[ "$failures" -eq 0 ]
