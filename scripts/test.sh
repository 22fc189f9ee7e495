#!/usr/bin/env bash
# Builds both builds and runs every suite; exits non-zero if anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages "${NATIVE_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}"

echo "== POSIX build"
cmake --preset native
cmake --build --preset native
ctest --preset native

echo "== POSIX build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset sanitize
cmake --build --preset sanitize
ctest --preset sanitize

echo "== Fuzzing what the store reads (libFuzzer)"
need_packages "${FUZZ_PACKAGES[@]}"
cmake --preset fuzz
cmake --build --preset fuzz
findings=$(mktemp -d)
trap 'rm -rf "$findings"' EXIT
# New inputs go to a scratch folder; the seed corpus in the repo stays as it is.
build/fuzz/bin/serialno_store_fuzzer -max_total_time="${FUZZ_SECONDS:-30}" -seed=1 \
  -artifact_prefix="$findings/" "$findings" tests/fuzz/corpus 2>&1 | grep -v '^#' | tail -n 3
rm -rf "$findings"
trap - EXIT

echo "== Windows build, tested under Wine"
cmake --preset windows
cmake --build --preset windows
. scripts/wine-session.sh
ctest --preset windows
