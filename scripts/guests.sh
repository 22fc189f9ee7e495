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

# Boots ROOT in the background, sharing this machine's network, and waits until
# its boot has finished. Sets GUEST (nspawn's pid) and GUEST_INIT (the guest's
# init, for guest_run); the boot's output goes to LOG.
start_guest() {
  local root=$1 log=$2 i state=""
  systemd-nspawn --boot --register=no --keep-unit --quiet -D "$root" </dev/null >"$log" 2>&1 &
  GUEST=$!
  GUESTS+=("$GUEST")
  GUEST_INIT=""
  for i in $(seq 1 300); do
    GUEST_INIT=$(pgrep -P "$GUEST" | head -n 1 || true)
    [ -n "$GUEST_INIT" ] && break
    sleep 0.2
  done
  [ -n "$GUEST_INIT" ] || { echo "$root did not start: $(tail -n 5 "$log")" >&2; return 1; }
  for i in $(seq 1 300); do
    state=$(guest_run "$GUEST_INIT" systemctl is-system-running 2>/dev/null || true)
    case $state in running | degraded) return 0 ;; esac
    sleep 0.2
  done
  echo "$root did not finish booting: $state" >&2
  return 1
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
}

# Ends every guest still running (on exit).
stop_guests() {
  local pid i
  for pid in "${GUESTS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${GUESTS[@]}"; do
    for i in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  done
}
