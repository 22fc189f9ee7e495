#!/usr/bin/env bash
# Measures the fleet playbooks on N hosts booted here (light copies of one
# bookworm root, see fleet.sh): for each fork count, the commands take turns
# for a few rounds, and the median of each is printed: an ad-hoc `raw` cat of
# the report (the floor: one SSH execution, nothing else), collect, and a
# deploy that changes nothing; then the SSH executions per host of collect
# and of that deploy. Pipelining is on in the inventory (fleet.sh), as the
# collection recommends. Not a test: it judges nothing.
# Usage: bench-fleet.sh N [FORKS...] [-- DEB]   (default forks: 5 and 25)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
. scripts/guests.sh
. scripts/scenarios.sh
. scripts/fleet.sh
. scripts/host-limits.sh
hosts=${1:?usage: bench-fleet.sh N [FORKS...] [-- DEB]}
shift
forks=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do forks+=("$1") && shift; done
[ "${1:-}" != -- ] || shift
[ ${#forks[@]} -gt 0 ] || forks=(5 25)
rounds=${ROUNDS:-3}
need_packages "${DEBIAN_PACKAGES[@]}" "${DEBIAN_SYSTEM_PACKAGES[@]}" "${FLEET_PACKAGES[@]}"
system_test_prologue serialno-bench "${1:-}"
fleet_environment
# The limits the guests share, raised before they boot, put back once they are gone.
trap 'stop_guests; rm -rf "$work"; restore_host_limits' EXIT
raise_host_limits "$hosts"

echo "booting $hosts hosts"
make_fleet_image
free_ports "$hosts"
names=()
for i in $(seq 1 "$hosts"); do
  names+=("host-$i")
  add_light_host "host-$i"
done
boot_hosts "${names[@]}"
inventory "${names[@]}"
# The first deploy (not measured) installs the package everywhere; the load
# of many installs at once may slow a become beyond Ansible's default wait.
ANSIBLE_TIMEOUT=60 ansible-playbook -f 10 -i "$work/inventory" ansible/deploy.yml -e "serialno_package_source=$deb" >"$work/first-deploy.log" 2>&1 ||
  { grep -E -A2 "^fatal:" "$work/first-deploy.log" | head -n 20; exit 1; }

# seconds LOG COMMAND...: how long COMMAND took (its output goes to LOG).
seconds() {
  local log=$1 start
  shift
  start=$(date +%s.%N)
  "$@" >"$log" 2>&1 || { tail -n 20 "$log" >&2; return 1; }
  awk -v start="$start" -v end="$(date +%s.%N)" 'BEGIN { print end - start }'
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# The three commands, at FORKS forks (and any further options).
raw_cat() { ansible -f "$@" -i "$work/inventory" fleet -m ansible.builtin.raw -a 'cat /run/serialno/serialno.txt'; }
collect() { ansible-playbook -f "$@" -i "$work/inventory" ansible/collect.yml -e "serialno_csv=$work/bench.csv"; }
deploy() { ansible-playbook -f "$@" -i "$work/inventory" ansible/deploy.yml -e "serialno_package_source=$deb"; }

echo "hosts: $hosts, rounds: $rounds (medians, seconds)"
for f in "${forks[@]}"; do
  raw=() col=() dep=()
  for _ in $(seq 1 "$rounds"); do
    raw+=("$(seconds "$work/raw.log" raw_cat "$f")")
    col+=("$(seconds "$work/collect.log" collect "$f")")
    dep+=("$(seconds "$work/deploy.log" deploy "$f")")
  done
  r=$(median "${raw[@]}") c=$(median "${col[@]}") d=$(median "${dep[@]}")
  printf 'forks %3s: raw cat %6.2f  collect %6.2f (%.2fx raw)  no-change deploy %6.2f\n' \
    "$f" "$r" "$c" "$(awk -v c="$c" -v r="$r" 'BEGIN { print c / r }')" "$d"
done

collect 5 -vvv >"$work/collect-vvv.log" 2>&1
deploy 5 -vvv >"$work/deploy-vvv.log" 2>&1
! grep -q 'changed=[1-9]' "$work/deploy-vvv.log" || echo "note: the last deploy changed something"
for play in collect deploy; do
  most=0
  for name in "${names[@]}"; do
    n=$(ssh_executions "$work/$play-vvv.log" "$name")
    [ "$n" -gt "$most" ] && most=$n
  done
  echo "SSH executions per host, $play: at most $most"
done
