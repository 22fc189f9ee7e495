#!/usr/bin/env bash
# Builds the packages into build/packages: the Debian packages of the POSIX
# build (with debhelper; the suites run during the build), for Windows the
# .zip and the MSI of serialno.exe with the Windows README and licence (signed
# when a key is named; see package-windows.sh), and the Ansible collection
# serialno.fleet. Each step's output is shown only when it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
. scripts/steps.sh
need_packages "${NATIVE_PACKAGES[@]}" "${DEBIAN_PACKAGES[@]}" g++-mingw-w64-x86-64 wixl msitools python3 \
  osslsigncode ansible-core
mkdir -p build/packages
# Its failure names the package's failing tests, with their last lines.
STEP_LINES=120 step "the Debian package's build (build-deb.sh)" bash scripts/build-deb.sh build/packages
step "configuring the Windows build" cmake --preset windows
step "building the Windows programs" cmake --build --preset windows --target serialno serialno-service
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/windows/CMakeCache.txt)
# Its last line says whether the Windows packages are signed: said last here too.
windows=$(mktemp)
trap 'rm -f "$windows"' EXIT
STEP_KEEP=$windows step "the Windows packages (package-windows.sh)" \
  bash scripts/package-windows.sh build/windows/bin/serialno.exe "$version" build/packages
step "the Ansible collection (build-collection.sh)" bash scripts/build-collection.sh build/packages
ls -l build/packages
tail -n 1 "$windows"
