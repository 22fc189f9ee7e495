#!/usr/bin/env bash
# Builds the POSIX serialno and runs it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages "${NATIVE_PACKAGES[@]}"
cmake --preset native >/dev/null
cmake --build --preset native --target serialno >/dev/null
exec build/native/bin/serialno "$@"
