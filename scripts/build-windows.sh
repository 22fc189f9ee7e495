#!/usr/bin/env bash
# Builds serialno.exe for distribution: build/windows/bin/serialno.exe, one
# self-contained file.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
. scripts/steps.sh
need_packages cmake ninja-build g++-mingw-w64-x86-64 googletest
step "configuring the Windows build" cmake --preset windows
step "building serialno.exe" cmake --build --preset windows --target serialno
echo "built $(pwd)/build/windows/bin/serialno.exe"
