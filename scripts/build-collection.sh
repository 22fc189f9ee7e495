#!/usr/bin/env bash
# Builds the Ansible collection serialno.fleet into OUT as
# serialno-fleet-VERSION.tar.gz with ansible-galaxy, after checking that its
# version is the program's, and prints the tarball's path.
# Usage: build-collection.sh OUT
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
collection="$repo/ansible/collections/ansible_collections/serialno/fleet"
version=$(sed -n 's/^project(serialno VERSION \([^ ]*\).*/\1/p' "$repo/CMakeLists.txt")
grep -qx "version: $version" "$collection/galaxy.yml" ||
  { echo "galaxy.yml's version is not $version, the program's" >&2; exit 1; }
built=$(ansible-galaxy collection build --force --output-path "$out" "$collection" 2>&1) ||
  { echo "build-collection.sh: ansible-galaxy collection build failed: $built" >&2; exit 1; }
echo "$out/serialno-fleet-$version.tar.gz"
