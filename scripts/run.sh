#!/usr/bin/env bash
# Builds the POSIX serialno and runs it, in the caller's folder, with the
# given arguments.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
(
  cd "$repo"
  . scripts/deps.sh
  . scripts/steps.sh
  need_packages "${NATIVE_PACKAGES[@]}"
  step "configuring the POSIX build" cmake --preset native
  step "building the POSIX program" cmake --build --preset native --target serialno
)
exec "$repo/build/native/bin/serialno" "$@"
