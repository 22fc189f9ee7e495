#!/usr/bin/env bash
# Builds serialno.exe for distribution: build/windows/bin/serialno.exe, one
# self-contained file.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages cmake ninja-build g++-mingw-w64-x86-64 googletest
cmake --preset windows >/dev/null
cmake --build --preset windows --target serialno >/dev/null
echo "built $(pwd)/build/windows/bin/serialno.exe"
