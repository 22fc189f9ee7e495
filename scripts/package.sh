#!/usr/bin/env bash
# Builds the packages into build/packages: the Debian package of the POSIX
# build and the .zip of serialno.exe with the README.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages cmake ninja-build g++ g++-mingw-w64-x86-64 googletest
mkdir -p build/packages
for preset in release windows; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target serialno >/dev/null
  (cd "build/$preset" && cpack -B "$(pwd)/../packages" >/dev/null)
done
rm -rf build/packages/_CPack_Packages
ls -l build/packages
