#!/usr/bin/env bash
# Builds the Debian packages (serialno and serialno-dbgsym) with
# dpkg-buildpackage from a copy of the source tree, so that nothing lands
# beside the repository, and puts the .deb files into OUT with the .changes
# and .buildinfo that an apt repository or an upload needs beside them.
# Usage: build-deb.sh OUT   (DEB_BUILD_OPTIONS=nocheck or
# DEB_BUILD_PROFILES=nocheck skips the suites)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/serialno"
tar -C "$repo" --exclude=./build --exclude=./.git -cf - . | tar -C "$stage/serialno" -xf -
(cd "$stage/serialno" && dpkg-buildpackage -us -uc -b >"$stage/build.log" 2>&1) || {
  tail -n 40 "$stage/build.log"
  exit 1
}
for built in "$stage"/*.deb "$stage"/*.changes "$stage"/*.buildinfo; do
  cp "$built" "$out/"
  basename "$built"
done
