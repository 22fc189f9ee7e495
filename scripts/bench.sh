#!/usr/bin/env bash
# Measures serialno's whole process beside the limit (a static program that
# only replaces the report with one line, by a new file renamed over it),
# the floors (bench/floor.cpp, built and linked as the package's program is:
# a durable first run draws a number, flushes the value, renames it, flushes
# its folder and renames the report; a later run reads the value and the
# report and renews the report's time), first runs and later runs, on one
# report path, for both programs that are shipped: the portable one
# (static, as CMake builds it by default) and the Debian package's (linked
# against the shared C library and C++ runtime). The commands of a table
# take turns, in a new order each round. Prints median wall time, peak
# memory, the ratios and the portable program's system calls (strace -c).
# Usage: bash scripts/bench.sh [RUNS] [DEB]   (default 400 runs; without DEB,
# the package is built here first, without its suites)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
. scripts/steps.sh
need_packages "${NATIVE_PACKAGES[@]}" strace
runs=${1:-400}
deb=${2:-}

step "configuring the release build" cmake --preset release
step "building the release build" cmake --build --preset release
build=build/release
launcher=$build/bench/serialno_bench_launcher
limit=$build/bench/serialno_bench_minimal
serialno=$build/bin/serialno

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$deb" ]; then
  step "building the package (build-deb.sh)" env DEB_BUILD_OPTIONS=nocheck bash scripts/build-deb.sh "$work/deb"
  deb=$(find "$work/deb" -name 'serialno_*_amd64.deb')
fi
dpkg-deb -x "$deb" "$work/package"
# The floor gets the package's compiler flags and, as the package does, the
# shared C library and C++ runtime.
floor=$work/floor
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
read -ra cppflags <<<"$(flags CPPFLAGS)"
read -ra cxxflags <<<"$(flags CXXFLAGS)"
read -ra ldflags <<<"$(flags LDFLAGS)"
g++ -std=c++20 "${cppflags[@]}" "${cxxflags[@]}" bench/floor.cpp -o "$floor" "${ldflags[@]}"
package=$work/package/usr/bin/serialno
export SERIALNO_REGISTRY_ROOT=$work/registry
key=$SERIALNO_REGISTRY_ROOT/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV
mkdir -p "$key"
report=$work/report.txt

# A first run finds the key's folders (as the package makes them) but no value.
first=$("$launcher" "$runs" \
  limit - "$limit" "$report" -- \
  floor "$key/EncodedSerialNumber" "$floor" "$key" "$report" -- \
  serialno "$key/EncodedSerialNumber" "$serialno" "$report" -- \
  package "$key/EncodedSerialNumber" "$package" "$report")
# The portable program runs right after the limit and so always finds the
# limit's line: its later run replaces the report, as the limit's does. The
# package's finds the same number's line and only renews the report's time.
later=$("$launcher" "$runs" \
  limit - "$limit" "$report" + \
  serialno - "$serialno" "$report" -- \
  package - "$package" "$report")
# The floor of a later run beside the package's, on their own: each leaves
# the C++ runtime in the processor's caches for the other.
later_floor=$("$launcher" "$runs" \
  floor - "$floor" --later "$key" "$report" -- \
  package - "$package" "$report")

field() { awk -v name="$2" -v column="$3" '$1 == name { print $column }' <<<"$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "runs each: $runs, commands taking turns; wall time is the median, memory the peak"
printf '%-30s %12s %12s\n' "" "wall (us)" "peak (KiB)"
table() {  # HEADING TABLE
  for name in limit floor serialno package; do
    [ -n "$(field "$2" $name 2)" ] || continue
    printf '%-30s %12s %12s\n' "$1: $name" "$(field "$2" $name 2)" "$(field "$2" $name 3)"
  done
}
table "first run" "$first"
table "later run" "$later"
table "later run, C++ only" "$later_floor"
echo
echo "serialno is the portable program, package the Debian package's"
check() {  # LABEL TABLE NAME TABLE NAME [TARGET]
  printf '%-40s %s%s\n' "$1:" \
    "$(ratio "$(field "${!2}" "$3" 2)" "$(field "${!4}" "$5" 2)")" "${6:+  (target <= $6)}"
}
check "serialno later run / limit" later serialno later limit 1.10
check "package first run / floor" first package first floor 1.05
check "package later run / floor later" later_floor package later_floor floor 1.05
# The portable program's system calls, all of them from exec to exit: a
# first run finds the key's folders but no value, a later one the value.
calls() {  # RUN-NAME
  strace -f -c -o "$work/$1.calls" "$serialno" "$report" >/dev/null
  awk '$NF == "total" { print $4 }' "$work/$1.calls"
}
rm -f "$key/EncodedSerialNumber"
first_calls=$(calls first)
later_calls=$(calls later)
echo "serialno system calls, first and later:  $first_calls and $later_calls  (targets <= 70 and <= 35)"
echo "serialno peak memory, first and later:   $(field "$first" serialno 3) and $(field "$later" serialno 3) KiB  (target <= 1024)"
echo "package peak memory, first and later:    $(field "$first" package 3) and $(field "$later" package 3) KiB"
