# shellcheck shell=bash disable=SC2154
# (work, the scratch folder, comes from the caller's prologue.)
# A fleet of Debian hosts on this machine for the Ansible content: clones of
# one bookworm root (systemd, sshd, python3, sudo) booted with systemd-nspawn.
# The guests share this machine's network, so each one's sshd listens on its
# own port of 127.0.0.1; Ansible reaches them over SSH as an ordinary user
# with sudo, with a key and known host keys made for the run. Sourced after
# guests.sh and scenarios.sh' prologue (it uses `work`).

# Ansible and its lint keep everything of theirs in the scratch folder, and
# find only the collections installed there.
fleet_environment() {
  export ANSIBLE_HOME="$work/ansible" ANSIBLE_LOCAL_TEMP="$work/ansible/tmp" \
    ANSIBLE_SSH_CONTROL_PATH_DIR="$work/ansible/cp" ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 \
    ANSIBLE_COLLECTIONS_PATH="$work/collections" ANSIBLE_RETRY_FILES_ENABLED=0 \
    XDG_CACHE_HOME="$work/cache"
}

# The root every host is cloned from, in $work/image, prepared as an image
# should be: each clone makes its own host keys and machine ID.
make_fleet_image() {
  image="$work/image"
  debootstrap --include=systemd,systemd-sysv,dbus,openssh-server,python3,python3-apt,sudo \
    bookworm "$image" "$(debian_mirror)" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log"; return 1; }
  chroot "$image" useradd --create-home --shell /bin/bash admin
  echo 'admin ALL=(ALL) NOPASSWD: ALL' >"$image/etc/sudoers.d/admin"
  chmod 0440 "$image/etc/sudoers.d/admin"
  ssh-keygen -q -t ed25519 -N '' -C serialno-fleet-test -f "$work/id_admin"
  install -d -m 0700 "$image/home/admin/.ssh"
  install -m 0600 "$work/id_admin.pub" "$image/home/admin/.ssh/authorized_keys"
  chroot "$image" chown -R admin:admin /home/admin/.ssh
  rm "$image"/etc/ssh/ssh_host_*
  : >"$image/etc/machine-id"
  # Every host has one name, which resolves without DNS (sudo looks it up).
  echo '127.0.1.1 fleet-host' >>"$image/etc/hosts"
  prepare_nspawn
}

# free_ports N: N free ports of 127.0.0.1, appended to `ports`.
ports=()
free_ports() {
  local -a more
  mapfile -t more < <(python3 - "$1" <<'PY'
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks:
    s.bind(("127.0.0.1", 0))
print("\n".join(str(s.getsockname()[1]) for s in socks))
PY
  )
  ports+=("${more[@]}")
}

declare -A port=() nspawn_of=() init=() nspawn_options=()
hosts_made=0

# The sshd settings of host NAME, in the folder ETC_SSH: its own port, and
# host keys made for it unless it has some.
ssh_settings() {
  local name=$1 etc_ssh=$2
  [ -n "${port[$name]:-}" ] || { port[$name]=${ports[hosts_made]}; hosts_made=$((hosts_made + 1)); }
  ls "$etc_ssh"/ssh_host_*_key >/dev/null 2>&1 || ssh-keygen -q -t ed25519 -N '' -f "$etc_ssh/ssh_host_ed25519_key"
  printf 'Port %s\nListenAddress 127.0.0.1\nPasswordAuthentication no\n' "${port[$name]}" \
    >"$etc_ssh/sshd_config.d/fleet-test.conf"
}

# add_host NAME FROM: host NAME, a full copy of the root FROM (the image, or
# another host's root), so that it keeps what it is given across boots.
add_host() {
  local name=$1 from=$2
  cp -a "$from" "$work/$name"
  rm -f "$work/$name"/etc/ssh/ssh_host_*
  ssh_settings "$name" "$work/$name/etc/ssh"
  nspawn_options[$name]="--hostname=fleet-host"
}

# add_light_host NAME: host NAME, the image under a layer in memory (so that
# many hosts cost little), with a folder of its own for its sshd settings.
add_light_host() {
  local name=$1
  mkdir -p "$work/$name"
  cp -a "$image/etc/ssh" "$work/$name/ssh"
  ssh_settings "$name" "$work/$name/ssh"
  nspawn_options[$name]="--hostname=fleet-host --volatile=overlay --bind=$work/$name/ssh:/etc/ssh"
}

# boot_hosts NAME...: boots the hosts together and waits until each is usable
# and its host key is known.
boot_hosts() {
  local name root keys
  local -a options
  for name in "$@"; do
    read -ra options <<<"${nspawn_options[$name]}"
    root="$work/$name"
    [ -d "$root/etc" ] || root=$image
    launch_guest "$root" "$work/$name.log" "${options[@]}" || return 1
    nspawn_of[$name]=$GUEST
    init[$name]=$GUEST_INIT
  done
  for name in "$@"; do
    await_guest "$name" "$work/$name.log" "${init[$name]}" || return 1
    # The boot has finished once sshd listens (ssh.service tells systemd).
    keys="$work/$name/etc/ssh"
    [ -d "$keys" ] || keys="$work/$name/ssh"
    sed "s/^/[127.0.0.1]:${port[$name]} /" "$keys"/ssh_host_*_key.pub | cut -d' ' -f1-3 >>"$work/known_hosts"
  done
}

# stop_host NAME: powers host NAME off.
stop_host() {
  stop_guest "${nspawn_of[$1]}" "${init[$1]}"
}

on() {
  local name=$1
  shift
  guest_run "${init[$name]}" "$@"
}

# inventory NAME...: the inventory of those hosts, in $work/inventory.
inventory() {
  local name
  {
    echo "[fleet]"
    for name in "$@"; do echo "$name ansible_port=${port[$name]}"; done
    echo "[fleet:vars]"
    echo "ansible_host=127.0.0.1"
    echo "ansible_user=admin"
    echo "ansible_ssh_private_key_file=$work/id_admin"
    echo "ansible_ssh_common_args='-o UserKnownHostsFile=$work/known_hosts -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes'"
    echo "ansible_python_interpreter=/usr/bin/python3"
    # As the collection's README recommends (sudo on these hosts needs no tty).
    echo "ansible_pipelining=true"
  } >"$work/inventory"
}

# ssh_executions LOG NAME: how many SSH executions an -vvv LOG shows for host
# NAME (told by its port).
ssh_executions() {
  grep 'SSH: EXEC' "$1" | grep -c -- "-o Port=${port[$2]} " || true
}
