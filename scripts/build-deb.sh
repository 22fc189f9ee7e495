#!/usr/bin/env bash
# Builds the Debian packages (serialno and serialno-dbgsym) with
# dpkg-buildpackage from a copy of the source tree, so that nothing lands
# beside the repository, and puts the .deb files into OUT with the .changes
# and .buildinfo that an apt repository or an upload needs beside them.
# A failed build says so on standard error: the names of the package's
# failing tests with the last lines of each one's output, the last lines of
# the build's log, and where the log and the build's tree are kept.
# Usage: build-deb.sh OUT   (DEB_BUILD_OPTIONS=nocheck or
# DEB_BUILD_PROFILES=nocheck skips the suites)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/serialno"
tar -C "$repo" --exclude=./build --exclude=./.git -cf - . | tar -C "$stage/serialno" -xf -

# Each failed test of CTest's log LOG named in FAILED (lines "N:name"), with
# the last lines of its output.
failed_tests() {
  awk -v lines=25 '
    FNR == NR { sub(/^[0-9]+:/, ""); failed[$0] = 1; next }
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); next }
    /^Output:$/ && name != "" { getline; inside = 1; n = 0; next }
    /^<end of output>$/ && inside {
      inside = 0
      if (name in failed) {
        print "  FAILED: " name
        for (i = (n > lines ? n - lines + 1 : 1); i <= n; i++) print "    | " out[i]
        delete failed[name]
      }
      next
    }
    inside { out[++n] = $0 }
    END { for (name in failed) print "  FAILED: " name " (no output logged)" }
  ' "$2" "$1"
}

status=0
(cd "$stage/serialno" && dpkg-buildpackage -us -uc -b >"$stage/build.log" 2>&1) || status=$?
if [ "$status" -ne 0 ]; then
  trap - EXIT  # nothing is thrown away: the log and the tree stay for a look
  testing="$stage/serialno/build/debian/Testing/Temporary"
  {
    if [ -s "$testing/LastTestsFailed.log" ]; then
      echo "build-deb.sh: the package's tests failed:"
      failed_tests "$testing/LastTest.log" "$testing/LastTestsFailed.log"
    fi
    echo "build-deb.sh: dpkg-buildpackage failed (status $status); the last lines of its log:"
    tail -n 40 "$stage/build.log" | sed 's/^/  | /'
    echo "build-deb.sh: its whole log is kept in $stage/build.log, the build's tree in $stage/serialno"
  } >&2
  exit 1
fi
for built in "$stage"/*.deb "$stage"/*.changes "$stage"/*.buildinfo; do
  cp "$built" "$out/"
  basename "$built"
done
