#!/usr/bin/env bash
# The Ansible collection serialno.fleet against a small fleet booted on this
# machine (see fleet.sh), as named scenarios: the collection is built and
# installed the way users get it (ansible-galaxy, offline) and its playbooks
# run by their full names; ansible/*.yml, the wrappers, run from the checkout.
# Guests, keys and ports are gone when it exits, however it exits.
# Usage: test-fleet.sh [DEB]   (default: builds it into build/packages)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
. scripts/deps.sh
. scripts/guests.sh
. scripts/scenarios.sh
. scripts/fleet.sh
need_packages "${DEBIAN_PACKAGES[@]}" "${DEBIAN_SYSTEM_PACKAGES[@]}" "${FLEET_PACKAGES[@]}"
system_test_prologue serialno-fleet "${1:-}"
fleet_environment

echo "== the collection, built and installed offline; a fleet of four"
tarball=$(bash scripts/build-collection.sh "$work/dist")
ansible-galaxy collection install --offline -p "$work/collections" "$tarball" >"$work/galaxy.log" 2>&1 ||
  { cat "$work/galaxy.log"; fail "installing $tarball"; }
installed="$work/collections/ansible_collections/serialno/fleet"
deb_version=$(dpkg-deb --field "$deb" Version)
make_fleet_image || fail "the fleet's image"
free_ports 8
for name in host-1 host-2 host-3 host-4; do add_host "$name" "$image"; done
boot_hosts host-1 host-2 host-3 host-4 || fail "booting the fleet"
inventory host-1 host-2 host-3 host-4
value=var/lib/serialno/registry/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV/EncodedSerialNumber

# play NAME PLAYBOOK [ARGS...]: ansible-playbook with -vvv (to count SSH
# executions) into $work/NAME.log; its exit status.
play() {
  local name=$1
  shift
  ansible-playbook -vvv -i "$work/inventory" "$@" >"$work/$name.log" 2>&1
}
# Why a play went wrong: its end.
tail_of() { grep -E -A3 '^(fatal|failed):' "$work/$1.log" | tail -n 30; sed -n '/PLAY RECAP/,$p' "$work/$1.log"; }
# recap NAME HOST: HOST's line of the play's recap.
recap() { grep -E "^$2 +: " "$work/$1.log" || echo "no recap for $2"; }
serial_of() { on "$1" sed -n 's/^SerialNo = //p' /run/serialno/serialno.txt; }
# remember HOST: keeps HOST's number for later scenarios, which ask `was HOST`.
remember() { serial_of "$1" >"$work/serial-of-$1"; }
was() { cat "$work/serial-of-$1"; }
# csv_rows CSV: its rows as host, serial, status and detail, tab-separated,
# read back with Python's csv module once its header, its field count and
# its CRLF line ends are checked.
csv_rows() {
  python3 - "$1" <<'PY'
import csv, io, re, sys
data = open(sys.argv[1], "rb").read()
assert data.endswith(b"\r\n") and b"\n" not in data.replace(b"\r\n", b""), "not CRLF line ends"
rows = list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))
assert rows[0] == ["host", "serial", "status", "detail"], rows[0]
for row in rows[1:]:
    assert len(row) == 4, row
    print("\t".join(row))
PY
}
# row CSV HOST: HOST's row (see csv_rows).
row() { csv_rows "$1" | grep -P "^$2\t" || echo "no row for $2"; }
# most_executions LOG HOST...: the most SSH executions the play took on one host.
most_executions() {
  local log=$1 name most=0 n
  shift
  for name in "$@"; do
    n=$(ssh_executions "$log" "$name")
    [ "$n" -gt "$most" ] && most=$n
  done
  echo "$most"
}

# The collection as installed (as users get it: galaxy.yml, which names no
# repository, is not in it) and the wrappers.
lint() {
  ansible-playbook --syntax-check -i localhost, ansible/deploy.yml ansible/collect.yml ansible/remove.yml >/dev/null
  (cd "$work" && timeout 300 ansible-lint --offline --nocolor --profile production \
    "$installed" "$repo/ansible/deploy.yml" "$repo/ansible/collect.yml" "$repo/ansible/remove.yml")
}

# ansible-test in the installed collection, offline, on the Python that runs
# Ansible and the system's packages of the tools (ansible-test-offline.py);
# its virtual environments in the scratch folder.
ansible_test() {
  local python
  python=$(sed -n '1s/^#! *//p' "$(command -v ansible-test)")
  (cd "$installed" && HOME="$work/home" timeout 900 "$python" "$repo/ansible/ansible-test-offline.py" "$@" \
    --python "$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')" --local --color no)
}
# Sanity: every test, with nothing ignored but the GPL header the collection
# (MIT) does not have.
sanity() {
  [ "$(cut -d' ' -f2 "$installed"/tests/sanity/ignore-*.txt | sort -u)" = "validate-modules:missing-gplv3-license" ] ||
    fail "the ignore files hold more: $(cat "$installed"/tests/sanity/ignore-*.txt)"
  ansible_test sanity >"$work/sanity.log" 2>&1 || { grep -v '^Running sanity test' "$work/sanity.log"; fail "ansible-test sanity"; }
}
# Units, without a warning.
units() {
  ansible_test units >"$work/units.log" 2>&1 || { tail -n 40 "$work/units.log"; fail "ansible-test units"; }
  ! grep -i 'warning' "$work/units.log" || fail "warnings"
  grep -E '^=+ [0-9]+ passed' "$work/units.log"
}

# The documentation: each plugin's and the role's, as ansible-doc renders it;
# the tarball holds the licence, the changelog and all its settings name, and
# no test output.
documentation() {
  local kind name
  while read -r kind name; do
    ansible-doc -t "$kind" "$name" >"$work/doc-$name.txt" 2>&1 || { cat "$work/doc-$name.txt"; fail "ansible-doc -t $kind $name"; }
    ! grep -qE 'missing documentation|^ERROR|\[WARNING\]' "$work/doc-$name.txt" || fail "ansible-doc -t $kind $name: $(cat "$work/doc-$name.txt")"
  done <<EOF
module serialno.fleet.inventory
filter serialno.fleet.read_state
lookup serialno.fleet.deb_version
role serialno.fleet.serialno
EOF
  for entry in main collect remove; do
    grep -q "^ENTRY POINT: $entry - " "$work/doc-serialno.fleet.serialno.txt" || fail "entry point $entry is not described"
  done
  tar tzf "$tarball" >"$work/tarball.txt"
  grep -qx LICENSE "$work/tarball.txt" || fail "no LICENSE in the tarball: $(cat "$work/tarball.txt")"
  grep -qx changelogs/changelog.yaml "$work/tarball.txt" || fail "no changelog in the tarball"
  # Every file or folder the changelog's settings name (from changelogs/) is there.
  local named path
  while read -r named; do
    path=$(realpath -m --relative-to=/collection "/collection/changelogs/$named")
    grep -qxE "$path/?" "$work/tarball.txt" || fail "changelogs/config.yaml names $named, which the tarball does not hold"
  done < <(sed -n 's/^\(changes_file\|changelog_filename_template\|notesdir\|archive_path_template\): *//p' \
    "$repo/ansible/collections/ansible_collections/serialno/fleet/changelogs/config.yaml")
  # A tree where tests ran: their output and caches stay out of the tarball.
  cp -a "$repo/ansible/collections/ansible_collections/serialno/fleet" "$work/tree"
  mkdir -p "$work/tree/.pytest_cache/v" "$work/tree/tests/output/junit" "$work/tree/plugins/action/__pycache__"
  touch "$work/tree/.pytest_cache/v/lastfailed" "$work/tree/tests/output/junit/units.xml" \
    "$work/tree/plugins/action/__pycache__/inventory.cpython-311.pyc"
  ansible-galaxy collection build --output-path "$work/tree-dist" "$work/tree" >/dev/null || fail "building the tree"
  tar tzf "$work"/tree-dist/*.tar.gz >"$work/tree-tarball.txt"
  ! grep -E 'pytest_cache|__pycache__|\.pyc$|tests/output' "$work/tree-tarball.txt" || fail "test output in the tarball"
}

first_deploy() {
  play deploy serialno.fleet.deploy -e "serialno_package_source=$deb" || { tail_of deploy; fail "deploy"; }
  for name in host-1 host-2 host-3 host-4; do
    remember "$name"
    [[ $(was "$name") =~ ^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$ ]] || fail "$name reports no serial number"
    on "$name" systemctl is-enabled --quiet serialno || fail "$name: the unit is not enabled"
    grep -q "\"$name $(was "$name") ok\"" "$work/deploy.log" || fail "deploy did not show $name's number"
  done
  [ "$(cat "$work"/serial-of-* | sort -u | wc -l)" -eq 4 ] || fail "four hosts, fewer numbers: $(cat "$work"/serial-of-*)"
}

# A deploy that changes nothing: changed=0, no upload, 1 SSH execution per
# host (through the wrapper the README names), from a controller without
# dpkg-deb (a PATH of every command but that one).
second_deploy() {
  local dir command
  local -a dirs
  mkdir -p "$work/no-dpkg-deb"
  IFS=: read -ra dirs <<<"$PATH"
  for dir in "${dirs[@]}"; do
    for command in "$dir"/*; do
      [ "${command##*/}" = dpkg-deb ] || [ -e "$work/no-dpkg-deb/${command##*/}" ] || ln -s "$command" "$work/no-dpkg-deb/"
    done
  done
  PATH="$work/no-dpkg-deb" play deploy-again ansible/deploy.yml -e "serialno_package_source=$deb" ||
    { tail_of deploy-again; fail "deploy, again"; }
  for name in host-1 host-2 host-3 host-4; do
    [[ $(recap deploy-again "$name") == *" changed=0 "* ]] || fail "changed: $(recap deploy-again "$name")"
  done
  ! grep -q 'PUT .*serialno.deb' "$work/deploy-again.log" || fail "the package was uploaded again"
  most=$(most_executions "$work/deploy-again.log" host-1 host-2 host-3 host-4)
  echo "SSH executions per host: $most"
  [ "$most" -eq 1 ] || fail "$most SSH executions on one host"
}

# The local fact, gathered as the admin without sudo, tells the number, that
# it is kept, and stands beside the machine ID.
local_fact() {
  ansible -i "$work/inventory" fleet -m ansible.builtin.setup -a 'filter=ansible_local,ansible_machine_id' \
    --tree "$work/facts" >/dev/null || fail "setup"
  for name in host-1 host-2 host-3 host-4; do
    python3 - "$work/facts/$name" "$(was "$name")" <<'PY' || fail "$name: the local fact"
import json, sys
facts = json.load(open(sys.argv[1]))["ansible_facts"]
fact = facts["ansible_local"]["serialno"]
assert (fact["serial"], fact["status"], fact["kept"], fact["exit_status"]) == (sys.argv[2], "ok", True, 0), fact
assert len(facts["ansible_machine_id"]) == 32, facts
PY
  done
  # The fact is a shell script rendered from a template: checked as it runs.
  on host-1 cat /etc/ansible/facts.d/serialno.fact >"$work/serialno.fact"
  shellcheck -s sh "$work/serialno.fact" || fail "the rendered fact does not pass shellcheck"
}

# collect, through the wrapper, from the folder the CSV lands in by default:
# every host ok, one SSH execution per host, nothing changed or written on a
# host (only the CSV and the summary on the controller).
collect_all() {
  local before
  before=$(on host-1 stat -c %y /run/serialno/serialno.txt "/$value")
  (cd "$work" && play collect "$repo/ansible/collect.yml") || { tail_of collect; fail "collect"; }
  local csv="$work/serialno-inventory.csv"
  [ "$(csv_rows "$csv" | wc -l)" -eq 4 ] || fail "not one row per host: $(cat "$csv")"
  for name in host-1 host-2 host-3 host-4; do
    [ "$(row "$csv" "$name")" = "$name	$(was "$name")	ok	exit status 0" ] || fail "$(row "$csv" "$name")"
  done
  grep -qx "4 report a serial number, 4 different." "$work/serialno-inventory-summary.txt" ||
    fail "the summary: $(cat "$work/serialno-inventory-summary.txt")"
  [ "$(on host-1 stat -c %y /run/serialno/serialno.txt "/$value")" = "$before" ] || fail "collect wrote on host-1"
  ! grep -E '^changed: ' "$work/collect.log" | grep -v -- '-> localhost\]' || fail "collect changed a host"
  most=$(most_executions "$work/collect.log" host-1 host-2 host-3 host-4)
  echo "SSH executions per host: $most"
  [ "$most" -le 1 ] || fail "$most SSH executions on one host"
  sed 's/^/    /' "$csv"
  # Again, the fleet as it was: nothing changed, the files as they were.
  # Again, a second later, the fleet as it was: nothing changed, both
  # files as they were (the same inodes, not rewritten).
  local before_files
  before_files=$(stat -c '%i %Y' "$csv" "$work/serialno-inventory-summary.txt")
  sleep 1
  (cd "$work" && play collect-again "$repo/ansible/collect.yml") || { tail_of collect-again; fail "collect, again"; }
  for name in host-1 host-2 host-3 host-4; do
    [[ $(recap collect-again "$name") == *" changed=0 "* ]] || fail "changed: $(recap collect-again "$name")"
  done
  [ "$(stat -c '%i %Y' "$csv" "$work/serialno-inventory-summary.txt")" = "$before_files" ] || fail "collect rewrote the files"
}

# The EXAMPLES of the inventory action and of the read_state filter, as
# ansible-doc shows them, each run as a play on the fleet.
examples() {
  local kind name
  while read -r kind name; do
    ansible-doc --json -t "$kind" "$name" | python3 -c '
import json, sys
doc = json.load(sys.stdin)[sys.argv[1]]
print("- name: The examples\n  hosts: all\n  gather_facts: false\n  tasks:")
print("".join("    " + line + "\n" for line in doc["examples"].splitlines()))' "$name" >"$work/examples-$kind.yml"
    (cd "$work" && play "examples-$kind" "$work/examples-$kind.yml") || { tail_of "examples-$kind"; fail "the examples of $name"; }
  done <<EOF
module serialno.fleet.inventory
filter serialno.fleet.read_state
EOF
  [ "$(csv_rows "$work/inventory.csv" | wc -l)" -eq 4 ] || fail "the module's example wrote: $(cat "$work/inventory.csv")"
  grep -q "\"msg\": \"${deb_version}\"" "$work/examples-filter.log" || fail "the filter's example did not show the version"
}

# --limit: the CSV of exactly the hosts asked for.
limit() {
  play limit serialno.fleet.collect --limit host-2,host-3 -e "serialno_csv=$work/limit.csv" ||
    { tail_of limit; fail "collect --limit"; }
  [ "$(csv_rows "$work/limit.csv" | cut -f1 | paste -sd,)" = "host-2,host-3" ] || fail "$(cat "$work/limit.csv")"
}

# An image-like host (unit disabled, no number yet): collect makes no number
# there, lists it as no-report with the unit's state, and fails the play.
image_like() {
  on host-2 sh -c "systemctl disable --now --quiet serialno && rm /$value /run/serialno/serialno.txt"
  ! play image serialno.fleet.collect -e "serialno_csv=$work/image.csv" || fail "collect passed"
  [[ $(row "$work/image.csv" host-2) == "host-2		no-report	no report; serialno.service: disabled, inactive" ]] ||
    fail "$(row "$work/image.csv" host-2)"
  on host-2 test ! -e "/$value" || fail "collect made a number on the image-like host"
  on host-2 test ! -e /run/serialno/serialno.txt || fail "collect made a report"
  grep -q "inventory is incomplete: host-2 no-report" "$work/image.log" || fail "the failure does not name host-2"
}

# A forged stored text (a comma and quotes): the report's error line is one
# CSV field, and the host, giving no number, fails the play.
forged() {
  on host-3 sh -c "printf 'REG_SZ\\n%s\\0' '{forged,\"text\"}' >/$value; systemctl restart serialno || true"
  ! play forged serialno.fleet.collect -e "serialno_csv=$work/forged.csv" || fail "collect passed"
  [ "$(row "$work/forged.csv" host-3)" = "host-3		unreadable	exit status 2: Generate Serial Number Error > '{forged,\"text\"}' is not a valid GUID value" ] ||
    fail "$(row "$work/forged.csv" host-3)"
  grep -qF ',"exit status 2: Generate Serial Number Error > '"'{forged,\"\"text\"\"}'"' is not' "$work/forged.csv" ||
    fail "the field is not quoted: $(grep host-3 "$work/forged.csv")"
}

# A host whose package was purged, with a report still in /run (as an older
# package's removal left it, or one copied there by hand): not-installed, not
# the stale number.
purged() {
  on host-4 cp /run/serialno/serialno.txt /root/stale-report
  on host-4 apt-get purge -y -q serialno >/dev/null 2>&1
  on host-4 test ! -e /run/serialno/serialno.txt || fail "the package's removal left its report"
  on host-4 sh -c "mkdir -p /run/serialno && mv /root/stale-report /run/serialno/serialno.txt"
  ! play purged serialno.fleet.collect -e "serialno_csv=$work/purged.csv" || fail "collect passed"
  [ "$(row "$work/purged.csv" host-4)" = "host-4		not-installed	serialno is not installed" ] ||
    fail "$(row "$work/purged.csv" host-4)"
}

# --check --diff: collect writes no CSV, deploy installs nothing, and both
# say what they would do.
check_mode() {
  play check-collect serialno.fleet.collect --check --diff -e "serialno_csv=$work/check.csv" || true
  [ ! -e "$work/check.csv" ] || fail "collect --check wrote the CSV"
  grep -q '^+host,serial,status,detail' "$work/check-collect.log" || fail "collect --check shows no CSV"
  play check-deploy serialno.fleet.deploy --check --diff -e "serialno_package_source=$deb" ||
    { tail_of check-deploy; fail "deploy --check"; }
  grep -q "would install serialno $deb_version " "$work/check-deploy.log" || fail "deploy --check does not say what it would do"
  [[ $(recap check-deploy host-4) != *" changed=0 "* ]] || fail "$(recap check-deploy host-4)"
  ! on host-4 dpkg -s serialno >/dev/null 2>&1 || fail "deploy --check installed the package"
}

# deploy --limit puts the package back on host-4, whose number the purge
# kept; remove keeps it too, and deletes the report by its path alone: with
# the report in a folder that holds other files, they stay, and a path that
# names a folder fails rather than taking it. remove with serialno_purge
# deletes the number; deploy then installs the package by name from an apt
# repository the host uses (a flat one in a folder of its own).
remove() {
  play back serialno.fleet.deploy --limit host-4 -e "serialno_package_source=$deb" || { tail_of back; fail "deploy"; }
  [ "$(serial_of host-4)" = "$(was host-4)" ] || fail "host-4 did not keep its number"
  on host-4 sh -c 'mkdir -p /var/tmp/reports && echo keep >/var/tmp/reports/other.txt &&
    cp /run/serialno/serialno.txt /var/tmp/reports/serialno.txt'
  play remove serialno.fleet.remove --limit host-4 -e serialno_report=/var/tmp/reports/serialno.txt ||
    { tail_of remove; fail "remove"; }
  grep -q "each keeps its serial number" "$work/remove.log" || fail "remove does not say it keeps the number"
  on host-4 test -e "/$value" || fail "remove deleted the number"
  on host-4 test ! -e /var/tmp/reports/serialno.txt || fail "remove left the report"
  [ "$(on host-4 cat /var/tmp/reports/other.txt)" = keep ] || fail "remove took the report's folder"
  on host-4 test ! -e /run/serialno || fail "remove left the boot unit's report folder"
  on host-4 test ! -e /etc/ansible/facts.d/serialno.fact || fail "remove left the local fact"
  ! play remove-folder serialno.fleet.remove --limit host-4 -e serialno_report=/var/tmp/reports || fail "remove passed"
  grep -q "unlink: cannot unlink '/var/tmp/reports': Is a directory" "$work/remove-folder.log" ||
    fail "remove does not say why: $(tail_of remove-folder)"
  [ "$(on host-4 cat /var/tmp/reports/other.txt)" = keep ] || fail "remove took a folder named as the report"
  play purge serialno.fleet.remove --limit host-4 -e serialno_purge=true || { tail_of purge; fail "purge"; }
  grep -q "deleted their serial numbers" "$work/purge.log" || fail "purge does not say it deletes the number"
  on host-4 test ! -e /var/lib/serialno || fail "purge kept the store"
  mkdir -p "$work/host-4/srv/fleet-repo"
  cp "$deb" "$work/host-4/srv/fleet-repo/"
  (cd "$work/host-4/srv/fleet-repo" && dpkg-scanpackages --multiversion . >Packages 2>/dev/null)
  echo 'deb [trusted=yes] file:/srv/fleet-repo ./' >"$work/host-4/etc/apt/sources.list.d/fleet-repo.list"
  on host-4 apt-get update -q -o Dir::Etc::sourcelist=sources.list.d/fleet-repo.list -o Dir::Etc::sourceparts=- \
    -o APT::Get::List-Cleanup=0 >/dev/null || fail "the host's apt repository"
  play by-name serialno.fleet.deploy --limit host-4 -e serialno_package_source=serialno ||
    { tail_of by-name; fail "deploy by name"; }
  [ "$(on host-4 dpkg-query --show --showformat="\${Version}" serialno)" = "$deb_version" ] || fail "not installed by name"
  grep -q '^changed: \[host-4\]' <(sed -n '/TASK \[serialno.fleet.serialno : Install the package by name\]/,/^TASK/p' "$work/by-name.log") ||
    fail "the package was not installed by its name"
  [ "$(serial_of host-4)" != "$(was host-4)" ] || fail "host-4 kept its number through a purge"
  play by-name-again serialno.fleet.deploy --limit host-4 -e serialno_package_source=serialno ||
    { tail_of by-name-again; fail "deploy by name, again"; }
  [[ $(recap by-name-again host-4) == *" changed=0 "* ]] || fail "changed: $(recap by-name-again host-4)"
}

# A host lost after an earlier task of the play reached it (its sshd and the
# admin's connections end between a first task and the role's read): a row,
# the recap says unreachable, and the play fails.
lost_host() {
  cat >"$work/lost.yml" <<EOF
- name: A play that loses host-3 after its first task
  hosts: all
  gather_facts: false
  tasks:
    - name: Reach every host
      ansible.builtin.ping:
    - name: Lose host-3
      ansible.builtin.command: nsenter -t ${init[host-3]} -a sh -c 'systemctl stop ssh && kill \$(ps -o pid= -u admin)'
      delegate_to: localhost
      run_once: true
      changed_when: true
    - name: Collect
      ansible.builtin.import_role:
        name: serialno.fleet.serialno
        tasks_from: collect
EOF
  ! play lost "$work/lost.yml" -e "serialno_csv=$work/lost.csv" || fail "the play passed"
  on host-3 systemctl start ssh
  [[ $(row "$work/lost.csv" host-3) == "host-3		unreachable	"* ]] || fail "$(row "$work/lost.csv" host-3)"
  [[ $(recap lost host-3) == *" unreachable=1 "*" ignored=0"* ]] || fail "$(recap lost host-3)"
  [ "$(csv_rows "$work/lost.csv" | wc -l)" -eq 4 ] || fail "$(cat "$work/lost.csv")"
}

# A host that no sshd answers for: a row, unreachable in the recap.
unreachable() {
  port[host-gone]=${ports[7]}
  inventory host-1 host-2 host-3 host-4 host-gone
  ! play gone serialno.fleet.collect -e "serialno_csv=$work/gone.csv" || fail "the play passed"
  inventory host-1 host-2 host-3 host-4
  [[ $(row "$work/gone.csv" host-gone) == "host-gone		unreachable	"*"Connection refused"* ]] ||
    fail "$(row "$work/gone.csv" host-gone)"
  [[ $(recap gone host-gone) == *" unreachable=1 "*" ignored=0"* ]] || fail "$(recap gone host-gone)"
}

# Mends the hosts the scenarios above broke, so that the fleet is whole again.
mend_fleet() {
  on host-2 systemctl enable --now --quiet serialno
  on host-3 systemctl restart serialno
  play mend serialno.fleet.deploy -e "serialno_package_source=$deb" || { tail_of mend; fail "deploy"; }
  for name in host-1 host-2 host-3 host-4; do remember "$name"; done
  play mended serialno.fleet.collect -e "serialno_csv=$work/mended.csv" || { tail_of mended; fail "collect"; }
}

# A fifth host copied from host-4 after its number was made: both are
# reported as duplicates and the play fails; the README's mend helps.
duplicates() {
  stop_host host-4
  add_host host-5 "$work/host-4"
  boot_hosts host-4 host-5 || fail "booting host-4 and host-5"
  inventory host-1 host-2 host-3 host-4 host-5
  ! play dup serialno.fleet.collect -e "serialno_csv=$work/fleet.csv" || fail "collect passed"
  local summary="$work/fleet-summary.txt"
  [ "$(grep -c '^duplicate ' "$summary")" -eq 1 ] || fail "the summary: $(cat "$summary")"
  grep -qx "duplicate $(was host-4): host-4, host-5" "$summary" || fail "the summary: $(cat "$summary")"
  grep -q "host-4, host-5 report the same serial number $(was host-4)" "$work/dup.log" || fail "the failure"
  grep -q 'see Master images in the README of serialno' "$work/dup.log" || fail "the failure has no mend"
  sed 's/^/    /' "$work/fleet.csv" "$summary"
  ansible -i "$work/inventory" host-5 -b -m ansible.builtin.file -a "path=/$value state=absent" >/dev/null
  ansible -i "$work/inventory" host-5 -b -m ansible.builtin.systemd -a 'name=serialno state=restarted' >/dev/null
  play dup-mended serialno.fleet.collect -e "serialno_csv=$work/dup-mended.csv" || { tail_of dup-mended; fail "collect"; }
  [[ $(serial_of host-5) != "$(was host-4)" && $(row "$work/dup-mended.csv" host-5) == "host-5	$(serial_of host-5)	ok	"* ]] ||
    fail "host-5 after the mend: $(row "$work/dup-mended.csv" host-5)"
}

# A number that could not be kept (host-1's key folder is read-only to the
# unit): not-kept in the CSV, the summary and the local fact, and the play
# passes, as the number is listed.
not_kept() {
  on host-1 sh -c "rm /$value && chmod 0555 /$(dirname "$value") && { systemctl restart serialno || true; }"
  play unkept serialno.fleet.collect -e "serialno_csv=$work/unkept.csv" || { tail_of unkept; fail "collect"; }
  [[ $(row "$work/unkept.csv" host-1) == "host-1	$(serial_of host-1)	not-kept	exit status 1: not kept"* ]] ||
    fail "$(row "$work/unkept.csv" host-1)"
  grep -q "^not-kept: host-1: exit status 1" "$work/unkept-summary.txt" || fail "$(cat "$work/unkept-summary.txt")"
  ansible -i "$work/inventory" host-1 -m ansible.builtin.setup -a 'filter=ansible_local' --tree "$work/unkept-facts" >/dev/null
  python3 -c 'import json, sys; f = json.load(open(sys.argv[1]))["ansible_facts"]["ansible_local"]["serialno"]
assert (f["status"], f["kept"], f["exit_status"]) == ("not-kept", False, 1), f' "$work/unkept-facts/host-1" ||
    fail "the local fact"
}

scenario "the collection and the wrappers pass ansible-lint's production profile" lint
scenario "ansible-test sanity, offline: every test passes, nothing ignored but the GPL header" sanity
scenario "ansible-test units: the inventory's rows, CSV, verdict and files, the .deb reader; no warning" units
scenario "ansible-doc renders every plugin and role entry point; the tarball: licence, changelog and all its settings name, no test output" documentation
scenario "deploy to four hosts: four numbers" first_deploy
scenario "a second deploy, no dpkg-deb on the controller: nothing changed, nothing uploaded, 1 SSH execution a host" second_deploy
scenario "the local fact tells the number and that it is kept" local_fact
scenario "collect: every host, one SSH execution each, RFC 4180 with CRLF; again: changed=0, files untouched" collect_all
scenario "the EXAMPLES of the inventory action and the read_state filter run as shown" examples
scenario "collect --limit: exactly the hosts asked for" limit
scenario "an image-like host: no number made, no-report, the play fails" image_like
scenario "a forged stored value: its error line quoted, unreadable, the play fails" forged
scenario "a purged host: not-installed, not its stale number" purged
scenario "--check and --diff: both playbooks say what they would do and change nothing" check_mode
scenario "deploy --limit; remove (number and other files stay); purge (it goes); deploy by name from apt" remove
scenario "a host lost in the middle of a play: a row, unreachable, the play fails" lost_host
scenario "a host that cannot be reached: a row, unreachable in the recap" unreachable
scenario "the fleet mended: deploy and collect pass" mend_fleet
scenario "a host cloned with its number: duplicates, the play fails, the README's mend" duplicates
scenario "a number not kept: not-kept in the CSV, the summary and the fact; the play passes" not_kept
scenarios_end
