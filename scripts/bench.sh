#!/usr/bin/env bash
# Measures serialno's whole process beside the limit (a static program that
# only replaces the report with one line, by a new file renamed over it) and
# dbus-uuidgen --ensure (the same job: make or load a machine ID in a file),
# first runs and later runs, on one report path. Prints median wall time, peak memory and the ratios.
# Usage: bash scripts/bench.sh [RUNS]   (default 400)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages "${NATIVE_PACKAGES[@]}" dbus-bin
runs=${1:-400}

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
build=build/release
launcher=$build/bench/serialno_bench_launcher
limit=$build/bench/serialno_bench_minimal
serialno=$build/bin/serialno
dbus=$(command -v dbus-uuidgen)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SERIALNO_REGISTRY_ROOT=$work/registry
key=$SERIALNO_REGISTRY_ROOT/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV
mkdir -p "$key"
report=$work/report.txt
machine_id=$work/machine-id

# A first run finds the key's folders (as the package makes them) but no value.
first=$("$launcher" "$runs" \
  limit - "$limit" "$report" -- \
  serialno "$key/EncodedSerialNumber" "$serialno" "$report" -- \
  dbus-uuidgen "$machine_id" "$dbus" --ensure="$machine_id")
later=$("$launcher" "$runs" \
  limit - "$limit" "$report" -- \
  serialno - "$serialno" "$report" -- \
  dbus-uuidgen - "$dbus" --ensure="$machine_id")

field() { awk -v name="$2" -v column="$3" '$1 == name { print $column }' <<<"$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "runs each: $runs, commands taking turns; wall time is the median, memory the peak"
printf '%-22s %12s %12s\n' "" "wall (us)" "peak (KiB)"
for run in first later; do
  table=${!run}
  for name in limit serialno dbus-uuidgen; do
    printf '%-22s %12s %12s\n' "$run run: $name" "$(field "$table" $name 2)" "$(field "$table" $name 3)"
  done
done
echo
echo "later run / limit:               $(ratio "$(field "$later" serialno 2)" "$(field "$later" limit 2)")  (target <= 1.10)"
echo "later run / dbus-uuidgen later:  $(ratio "$(field "$later" serialno 2)" "$(field "$later" dbus-uuidgen 2)")  (target <= 0.60)"
echo "first run / dbus-uuidgen first:  $(ratio "$(field "$first" serialno 2)" "$(field "$first" dbus-uuidgen 2)")  (target <= 1.00)"
echo "peak memory, first and later:    $(field "$first" serialno 3) and $(field "$later" serialno 3) KiB  (target <= 1024)"
