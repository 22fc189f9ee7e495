#!/usr/bin/env bash
# The Ansible role against a small fleet on this machine: clones of one
# bookworm root (systemd, sshd, python3, sudo) booted with systemd-nspawn. The
# guests share this machine's network, so each one's sshd listens on its own
# port of 127.0.0.1; Ansible reaches them over SSH as an ordinary user with
# sudo, with a key and known host keys made for the run. deploy goes to four
# hosts and collect must find four different numbers; then a fifth host, a
# copy of one that already has its number, must be reported with it as
# duplicates. Guests, keys and ports are gone when it exits, however it exits.
# Usage: test-fleet.sh [DEB]   (default: builds it into build/packages)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
. scripts/deps.sh
. scripts/guests.sh
need_packages "${DEBIAN_PACKAGES[@]}" "${DEBIAN_SYSTEM_PACKAGES[@]}" "${FLEET_PACKAGES[@]}"
work=$(mktemp -d /var/tmp/serialno-fleet.XXXXXX)
trap 'stop_guests; rm -rf "$work"' EXIT
# A signal ends the script through its exit trap too.
trap 'exit 1' INT TERM HUP
fail() { echo "FAIL: $*"; exit 1; }

# Ansible and its lint keep everything of theirs in the scratch folder.
export ANSIBLE_HOME="$work/ansible" ANSIBLE_LOCAL_TEMP="$work/ansible/tmp" \
  ANSIBLE_SSH_CONTROL_PATH_DIR="$work/ansible/cp" ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 \
  XDG_CACHE_HOME="$work/cache"

echo "== the role and its playbooks, checked"
ansible-playbook --syntax-check -i localhost, ansible/deploy.yml ansible/collect.yml >/dev/null
ansible-lint --offline --nocolor ansible/ || fail "ansible-lint"

deb=${1:-}
if [ -z "$deb" ]; then
  DEB_BUILD_OPTIONS=nocheck bash scripts/build-deb.sh build/packages >/dev/null
  deb=$(ls build/packages/serialno_*_amd64.deb | tail -n 1)
fi
deb=$(realpath "$deb")

echo "== a master image for the fleet"
image="$work/image"
debootstrap --include=systemd,systemd-sysv,dbus,openssh-server,python3,python3-apt,sudo \
  bookworm "$image" "$(debian_mirror)" >"$work/debootstrap.log" 2>&1 ||
  { tail -n 20 "$work/debootstrap.log"; fail "debootstrap"; }
chroot "$image" useradd --create-home --shell /bin/bash admin
echo 'admin ALL=(ALL) NOPASSWD: ALL' >"$image/etc/sudoers.d/admin"
chmod 0440 "$image/etc/sudoers.d/admin"
ssh-keygen -q -t ed25519 -N '' -C serialno-fleet-test -f "$work/id_admin"
install -d -m 0700 "$image/home/admin/.ssh"
install -m 0600 "$work/id_admin.pub" "$image/home/admin/.ssh/authorized_keys"
chroot "$image" chown -R admin:admin /home/admin/.ssh
# Prepared as an image should be: every clone makes its own host keys and
# machine ID.
rm "$image"/etc/ssh/ssh_host_*
: >"$image/etc/machine-id"

# Free ports of 127.0.0.1, one for each host and one that nothing answers on.
mapfile -t ports < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(6)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print("\n".join(str(s.getsockname()[1]) for s in socks))')

prepare_nspawn
declare -A port=() guest=() init=()
hosts_made=0
# Makes host NAME from the root FROM (a fresh clone of the image gets its own
# host keys), listening on its own port, and boots it.
add_host() {
  local name=$1 from=$2
  port[$name]=${ports[hosts_made]}
  hosts_made=$((hosts_made + 1))
  cp -a "$from" "$work/$name"
  ls "$work/$name"/etc/ssh/ssh_host_*_key >/dev/null 2>&1 || chroot "$work/$name" ssh-keygen -A >/dev/null
  printf 'Port %s\nListenAddress 127.0.0.1\nPasswordAuthentication no\n' "${port[$name]}" \
    >"$work/$name/etc/ssh/sshd_config.d/fleet-test.conf"
  boot_host "$name"
}
boot_host() {
  local name=$1 keys i
  start_guest "$work/$name" "$work/$name.log" || fail "booting $name"
  guest[$name]=$GUEST
  init[$name]=$GUEST_INIT
  for i in $(seq 1 50); do
    keys=$(ssh-keyscan -T 2 -p "${port[$name]}" 127.0.0.1 2>/dev/null || true)
    [ -n "$keys" ] && break
    sleep 0.2
  done
  [ -n "$keys" ] || fail "$name: no sshd on port ${port[$name]}"
  echo "$keys" >>"$work/known_hosts"
}
on() {
  local name=$1
  shift
  guest_run "${init[$name]}" "$@"
}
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
  } >"$work/inventory"
}
value=var/lib/serialno/registry/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV/EncodedSerialNumber
serial_of() { on "$1" sed -n 's/^SerialNo = //p' /run/serialno/serialno.txt; }
# The CSV's row for HOST.
row() { grep "^$2," "$1" || fail "$2 is not in $1"; }

echo "== deploy to four hosts"
for name in host-1 host-2 host-3 host-4; do add_host "$name" "$image"; done
inventory host-1 host-2 host-3 host-4
ansible-playbook -i "$work/inventory" ansible/deploy.yml -e "serialno_deb=$deb" >"$work/deploy.log" 2>&1 ||
  { tail -n 40 "$work/deploy.log"; fail "deploy"; }
declare -A serial
for name in host-1 host-2 host-3 host-4; do
  serial[$name]=$(serial_of "$name")
  [[ ${serial[$name]} =~ ^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$ ]] || fail "$name reports no serial number"
  on "$name" systemctl is-enabled --quiet serialno || fail "$name: the unit is not enabled"
  grep -q "\"msg\": \"${serial[$name]}\"" "$work/deploy.log" || fail "deploy did not show $name's number"
done
[ "$(printf '%s\n' "${serial[@]}" | sort -u | wc -l)" -eq 4 ] || fail "four hosts, fewer numbers: ${serial[*]}"
echo "four hosts, four numbers"

# Deploying again changes nothing.
ansible-playbook -i "$work/inventory" ansible/deploy.yml -e "serialno_deb=$deb" >"$work/deploy-again.log" 2>&1 ||
  { tail -n 40 "$work/deploy-again.log"; fail "deploy, again"; }
[ "$(grep -c 'changed=0 ' "$work/deploy-again.log")" -eq 4 ] ||
  { sed -n '/PLAY RECAP/,$p' "$work/deploy-again.log"; fail "a second deploy changed something"; }
echo "a second deploy changes nothing"

# The local fact shows the number next to the machine ID, even to a user
# without sudo.
ansible -i "$work/inventory" fleet -m ansible.builtin.setup -a 'filter=ansible_local,ansible_machine_id' \
  --tree "$work/facts" >/dev/null || fail "setup"
for name in host-1 host-2 host-3 host-4; do
  python3 - "$work/facts/$name" "${serial[$name]}" <<'PY' || fail "$name: the local fact"
import json, sys
facts = json.load(open(sys.argv[1]))["ansible_facts"]
assert facts["ansible_local"]["serialno"]["serial"] == sys.argv[2], facts
assert len(facts["ansible_machine_id"]) == 32, facts
PY
done
echo "setup shows ansible_local.serialno.serial beside ansible_machine_id"

echo "== collect"
# The CSV lands in the folder it is run from by default.
(cd "$work" && ansible-playbook -i inventory "$repo/ansible/collect.yml" >collect.log 2>&1) ||
  { tail -n 40 "$work/collect.log"; fail "collect"; }
csv="$work/serialno-inventory.csv"
[ "$(head -n 1 "$csv")" = "host,serial,status,checked" ] || fail "the CSV's header: $(head -n 1 "$csv")"
[ "$(wc -l <"$csv")" -eq 5 ] || fail "the CSV has not one row per host: $(cat "$csv")"
for name in host-1 host-2 host-3 host-4; do
  [[ $(row "$csv" "$name") =~ ^$name,${serial[$name]},0,[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z$ ]] ||
    fail "the CSV's row for $name: $(row "$csv" "$name")"
done
grep -qx "4 report a serial number, 4 different." "$work/serialno-inventory-summary.txt" ||
  fail "the summary: $(cat "$work/serialno-inventory-summary.txt")"
echo "CSV and summary:"
sed 's/^/    /' "$csv" "$work/serialno-inventory-summary.txt"

# A missing report is made by running serialno (through its unit) on that
# host alone; a report that is there is only read. On host-3 the stored text
# was forged (a comma and quotes), so its report holds an error line, which
# the CSV must keep as one field.
report_time() { on "$1" stat -c %y /run/serialno/serialno.txt; }
before=$(report_time host-1)
on host-2 rm /run/serialno/serialno.txt
on host-3 sh -c "printf 'REG_SZ\\n%s\\0' '{forged,\"text\"}' >/$value && rm /run/serialno/serialno.txt"
ansible-playbook -i "$work/inventory" ansible/collect.yml -e "serialno_csv=$work/again.csv" >"$work/again.log" 2>&1 ||
  { tail -n 40 "$work/again.log"; fail "collect with a report missing"; }
[ "$(serial_of host-2)" = "${serial[host-2]}" ] || fail "host-2's report was not made again"
[[ $(row "$work/again.csv" host-2) == "host-2,${serial[host-2]},0,"* ]] || fail "again: $(row "$work/again.csv" host-2)"
[ "$(report_time host-1)" = "$before" ] || fail "collect ran serialno where the report was there"
python3 - "$work/again.csv" <<'PY' || fail "host-3's error line in the CSV: $(row "$work/again.csv" host-3)"
import csv, sys
rows = {row["host"]: row for row in csv.DictReader(open(sys.argv[1], newline=""))}
assert len(rows) == 4, rows
bad = rows["host-3"]
assert bad["serial"] == "", bad
assert bad["status"] == "Generate Serial Number Error > '{forged,\"text\"}' is not a valid GUID value", bad
PY
grep -q "^no serial number on host-3: Generate Serial Number Error > " "$work/again-summary.txt" ||
  fail "the summary does not tell about host-3: $(cat "$work/again-summary.txt")"
echo "a missing report: made again by the unit; a forged value: its error line, quoted"
echo "    $(row "$work/again.csv" host-3)"

# A host that cannot be reached is in the CSV with why, and fails the play.
port[host-gone]=${ports[5]}
inventory host-1 host-2 host-3 host-4 host-gone
if ansible-playbook -i "$work/inventory" ansible/collect.yml -e "serialno_csv=$work/gone.csv" >"$work/gone.log" 2>&1; then
  fail "collect passed with a host it could not reach"
fi
[[ $(row "$work/gone.csv" host-gone) == host-gone,,unreachable:* ]] || fail "gone: $(row "$work/gone.csv" host-gone)"
grep -q "Not read: host-gone " "$work/gone.log" || fail "the play does not say which host was not read"
echo "an unreachable host: listed, and the play fails"

echo "== a fifth host, copied from host-4 after its number was made"
stop_guest "${guest[host-4]}" "${init[host-4]}"
add_host host-5 "$work/host-4"
boot_host host-4
inventory host-1 host-2 host-3 host-4 host-5
if ansible-playbook -i "$work/inventory" ansible/collect.yml -e "serialno_csv=$work/fleet.csv" >"$work/dup.log" 2>&1; then
  fail "collect passed with two hosts of one number"
fi
summary="$work/fleet-summary.txt"
[ "$(grep -c '^duplicate ' "$summary")" -eq 1 ] &&
  grep -qx "duplicate ${serial[host-4]}: host-4, host-5" "$summary" ||
  fail "the summary does not name exactly host-4 and host-5: $(cat "$summary")"
[ "$(cut -d, -f2 "$work/fleet.csv" | grep -c "^${serial[host-4]}$")" -eq 2 ] || fail "the CSV: $(cat "$work/fleet.csv")"
grep -q "host-4, host-5 report the same serial number ${serial[host-4]}" "$work/dup.log" &&
  grep -q 'see Master images in the README of serialno' "$work/dup.log" ||
  { tail -n 20 "$work/dup.log"; fail "the failure does not name the pair and the way to mend it"; }
echo "CSV and summary:"
sed 's/^/    /' "$work/fleet.csv" "$summary"
sed -n '/TASK \[serialno : Fail on duplicate/,/^$/p' "$work/dup.log" | sed 's/^/    /'

# The mend the README gives: host-5 drops its copy of the number and makes its own.
ansible -i "$work/inventory" host-5 -b -m ansible.builtin.file -a "path=/$value state=absent" >/dev/null &&
  ansible -i "$work/inventory" host-5 -b -m ansible.builtin.systemd -a 'name=serialno state=restarted' >/dev/null ||
  fail "the README's mend for a duplicate"
ansible-playbook -i "$work/inventory" ansible/collect.yml -e "serialno_csv=$work/mended.csv" >"$work/mended.log" 2>&1 ||
  { tail -n 20 "$work/mended.log"; fail "collect after the mend"; }
mended=$(serial_of host-5)
[[ $mended != "${serial[host-4]}" && $(row "$work/mended.csv" host-5) == "host-5,$mended,0,"* ]] ||
  fail "host-5 after the mend: $(row "$work/mended.csv" host-5)"
[ "$(serial_of host-4)" = "${serial[host-4]}" ] || fail "host-4's number changed"
echo "mended: host-5 has a number of its own, and collect passes"

# A number that could not be kept (host-1's key folder is read-only to the
# unit, which runs without the right to override that) is in the CSV with
# status 1 and in the summary, and does not fail the play.
on host-1 sh -c "rm /$value /run/serialno/serialno.txt && chmod 0555 /$(dirname "$value")"
ansible-playbook -i "$work/inventory" ansible/collect.yml -e "serialno_csv=$work/unkept.csv" >"$work/unkept.log" 2>&1 ||
  { tail -n 20 "$work/unkept.log"; fail "collect with a number not kept"; }
[[ $(row "$work/unkept.csv" host-1) =~ ^host-1,$(serial_of host-1),1, ]] || fail "not kept: $(row "$work/unkept.csv" host-1)"
grep -qx "not kept on host-1: its next run makes another serial number" "$work/unkept-summary.txt" ||
  fail "the summary does not tell about host-1: $(cat "$work/unkept-summary.txt")"
echo "a number not kept: status 1 in the CSV and the summary"
echo "ok"
