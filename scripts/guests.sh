# shellcheck shell=bash
# Booting bookworm roots made with debootstrap as containers (systemd-nspawn),
# for the tests that judge the package on real systems. Sourced; the caller
# calls stop_guests on exit.

# The Debian mirror apt is set up with here.
debian_mirror() {
  local mirror
  mirror=$(grep -h '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{ print $2 }' |
    grep -v security | head -n 1 || true)
  [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list)
  [ -n "$mirror" ] || { echo "no bookworm mirror in apt's sources" >&2; return 1; }
  echo "$mirror"
}

# nspawn keeps its state in /run/systemd/nspawn, which must be a file system
# of its own where this machine's /run is not booted by systemd.
prepare_nspawn() {
  mkdir -p /run/systemd/nspawn
  mountpoint -q /run/systemd/nspawn || mount -t tmpfs tmpfs /run/systemd/nspawn
}

GUESTS=()
# Every guest's nspawn pid is also listed in this file, so that stop_guests
# ends the guests that a subshell (a test's scenario, say) started too.
GUEST_LIST=$(mktemp -t serialno-guests.XXXXXX)

# Units whose failure leaves a guest usable: the one the tests judge.
GUEST_UNITS_MAY_FAIL=(serialno.service)
# How long a guest may take to boot, in seconds.
GUEST_BOOT_SECONDS=${GUEST_BOOT_SECONDS:-120}

# launch_guest ROOT LOG [NSPAWN-OPTION...]: boots ROOT in the background,
# sharing this machine's network, and waits for its init to start. Sets GUEST
# (nspawn's pid) and GUEST_INIT (the guest's systemd, for guest_run); the
# boot's output goes to LOG. nspawn's own short-lived children are not the
# init, so only a child named systemd counts.
launch_guest() {
  local root=$1 log=$2
  shift 2
  systemd-nspawn --boot --register=no --keep-unit --quiet "$@" -D "$root" </dev/null >"$log" 2>&1 &
  GUEST=$!
  GUESTS+=("$GUEST")
  echo "$GUEST" >>"$GUEST_LIST"
  GUEST_INIT=""
  for _ in $(seq 1 300); do
    GUEST_INIT=$(pgrep -x -P "$GUEST" systemd | head -n 1 || true)
    [ -n "$GUEST_INIT" ] && return 0
    kill -0 "$GUEST" 2>/dev/null || break
    sleep 0.1
  done
  echo "GUEST NOT STARTED: $root: $(tail -n 5 "$log")" >&2
  return 1
}

# await_guest ROOT LOG INIT: waits (up to GUEST_BOOT_SECONDS) until the boot
# of the guest whose init is INIT has finished, and requires it usable: no
# failed unit but those in GUEST_UNITS_MAY_FAIL, and no /run/nologin (which
# a failed systemd-user-sessions leaves, and which makes sshd refuse every
# login). Says loudly why not, otherwise.
await_guest() {
  local root=$1 log=$2 init=$3 state unit why=""
  local -a failed=()
  # The manager listens a moment after it starts; then one wait for the boot.
  for _ in $(seq 1 100); do
    guest_run "$init" test -S /run/systemd/private 2>/dev/null && break
    sleep 0.05
  done
  state=$(guest_run "$init" timeout "$GUEST_BOOT_SECONDS" systemctl is-system-running --wait 2>&1 || true)
  case $state in
  running | degraded)
    mapfile -t failed < <(guest_run "$init" systemctl list-units --failed --plain --no-legend |
      awk '{ print $1 }')
    for unit in "${failed[@]}"; do
      [[ " ${GUEST_UNITS_MAY_FAIL[*]} " == *" $unit "* ]] || why+=" failed unit $unit;"
    done
    guest_run "$init" test -e /run/nologin && why+=" /run/nologin is there;"
    ;;
  *) why=" its boot did not finish within ${GUEST_BOOT_SECONDS}s: state ${state:-unknown};" ;;
  esac
  [ -z "$why" ] && return 0
  {
    echo "GUEST NOT USABLE: $root:$why"
    for unit in "${failed[@]}"; do
      guest_run "$init" systemctl status --no-pager --lines=5 "$unit" 2>&1 | sed 's/^/    /'
    done
    tail -n 5 "$log" | sed 's/^/    /'
  } >&2
  return 1
}

# start_guest ROOT LOG [NSPAWN-OPTION...]: launch_guest, then await_guest.
start_guest() {
  launch_guest "$@" && await_guest "$1" "$2" "$GUEST_INIT"
}

# Runs a command inside the guest whose init is INIT.
guest_run() {
  local init=$1
  shift
  nsenter -t "$init" -a "$@"
}

# Powers off the guest that nspawn NSPAWN runs (init INIT) and waits for it.
stop_guest() {
  local nspawn=$1 init=$2
  guest_run "$init" systemctl poweroff >/dev/null 2>&1 || true
  wait "$nspawn" 2>/dev/null || true
  # From a subshell, which cannot wait for it: a minute at most.
  for _ in $(seq 1 600); do
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.1
  done
  sed -i "/^$nspawn\$/d" "$GUEST_LIST"
}

# Ends every guest still running (on exit): those in GUESTS and those listed
# in GUEST_LIST that are still nspawn (a pid may have been reused since).
stop_guests() {
  local pid
  local -a pids=("${GUESTS[@]}")
  while read -r pid; do
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd-nspawn ]; then pids+=("$pid"); fi
  done <"$GUEST_LIST"
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -f "$GUEST_LIST"
}
