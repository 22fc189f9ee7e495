#!/usr/bin/env bash
# Builds the POSIX serialno and runs it, in the caller's folder, with the
# given arguments.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
(
  cd "$repo"
  . scripts/deps.sh
  need_packages "${NATIVE_PACKAGES[@]}"
  cmake --preset native >/dev/null
  cmake --build --preset native --target serialno >/dev/null
)
exec "$repo/build/native/bin/serialno" "$@"
