#!/usr/bin/env bash
# Builds the packages into build/packages: the Debian package of the POSIX
# build, and for Windows the .zip and the MSI of serialno.exe with the README
# and licence (signed when SERIALNO_SIGN_PKCS12 is set; see the README).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages cmake ninja-build g++ g++-mingw-w64-x86-64 googletest wixl msitools osslsigncode
mkdir -p build/packages
cmake --preset release >/dev/null
cmake --build --preset release --target serialno >/dev/null
(cd build/release && cpack -B "$(pwd)/../packages" >/dev/null)
rm -rf build/packages/_CPack_Packages
cmake --preset windows >/dev/null
cmake --build --preset windows --target serialno >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/windows/CMakeCache.txt)
bash scripts/package-windows.sh build/windows/bin/serialno.exe "$version" build/packages >/dev/null
ls -l build/packages
