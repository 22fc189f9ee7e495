#!/usr/bin/env bash
# Builds every build and runs every suite; exits non-zero if anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages "${NATIVE_PACKAGES[@]}"

echo "== POSIX build"
cmake --preset native
cmake --build --preset native
ctest --preset native
