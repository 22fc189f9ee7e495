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

echo "== Windows build, tested under Wine"
cmake --preset windows
cmake --build --preset windows
. scripts/wine-session.sh
ctest --preset windows
