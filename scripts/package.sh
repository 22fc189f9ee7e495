#!/usr/bin/env bash
# Builds the packages into build/packages: the Debian packages of the POSIX
# build (with debhelper; the suites run during the build), for Windows the
# .zip and the MSI of serialno.exe with the README and licence (signed when
# SERIALNO_SIGN_PKCS12 is set; see the README), and the Ansible collection
# serialno.fleet.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages "${NATIVE_PACKAGES[@]}" "${DEBIAN_PACKAGES[@]}" g++-mingw-w64-x86-64 wixl msitools \
  osslsigncode ansible-core
mkdir -p build/packages
bash scripts/build-deb.sh build/packages >/dev/null
cmake --preset windows >/dev/null
cmake --build --preset windows --target serialno serialno-service >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/windows/CMakeCache.txt)
bash scripts/package-windows.sh build/windows/bin/serialno.exe "$version" build/packages >/dev/null
bash scripts/build-collection.sh build/packages >/dev/null
ls -l build/packages
