#!/usr/bin/env bash
# Builds the packages into build/packages: the Debian packages of the POSIX
# build (with debhelper; the suites run during the build), for Windows the
# .zip and the MSI of serialno.exe with the Windows README and licence (signed
# when a key is named; see package-windows.sh), and the Ansible collection
# serialno.fleet.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages "${NATIVE_PACKAGES[@]}" "${DEBIAN_PACKAGES[@]}" g++-mingw-w64-x86-64 wixl msitools python3 \
  osslsigncode ansible-core
mkdir -p build/packages
bash scripts/build-deb.sh build/packages >/dev/null
cmake --preset windows >/dev/null
cmake --build --preset windows --target serialno serialno-service >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/windows/CMakeCache.txt)
# Its last line says whether the Windows packages are signed: said last here too.
windows=$(bash scripts/package-windows.sh build/windows/bin/serialno.exe "$version" build/packages)
bash scripts/build-collection.sh build/packages >/dev/null
ls -l build/packages
tail -n 1 <<<"$windows"
