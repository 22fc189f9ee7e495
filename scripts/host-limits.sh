# shellcheck shell=bash
# Sourced: the host's kernel limits that N booted guests share. Every guest's
# systemd and its services take inotify instances and watches, all counted
# against the host's root user (the guests run as the host's uids); with 160
# guests the host's default of 1024 instances ran out and the guests' systemd
# stopped at boot with "Too many open files". Each guest is given 16 instances
# and 2048 watches, a few times what a booted bookworm guest takes, above
# what the host itself keeps.
HOST_LIMITS_KEPT=()

# raise_host_limits N: raises each limit that is lower than N guests need, for
# this run (restore_host_limits puts them back); where one cannot be raised
# (no root, or a container's read-only /proc/sys), says which, to what, and
# fails, before any guest boots.
raise_host_limits() {
  local guests=$1 setting name need have
  for setting in "fs.inotify.max_user_instances $((512 + guests * 16))" \
    "fs.inotify.max_user_watches $((65536 + guests * 2048))"; do
    read -r name need <<<"$setting"
    have=$(sysctl -n "$name") || return 1
    [ "$have" -lt "$need" ] || continue
    if ! sysctl -q -w "$name=$need" >/dev/null 2>&1; then
      echo "$guests guests need $name of at least $need, and it is $have here; raise it as root" \
        "(sysctl -w $name=$need) and start again" >&2
      restore_host_limits
      return 1
    fi
    HOST_LIMITS_KEPT+=("$name=$have")
    echo "$name raised from $have to $need for this run"
  done
}

# Puts back what raise_host_limits raised.
restore_host_limits() {
  local kept
  for kept in "${HOST_LIMITS_KEPT[@]}"; do
    sysctl -q -w "$kept" >/dev/null 2>&1 || echo "could not put back $kept" >&2
  done
  HOST_LIMITS_KEPT=()
}
