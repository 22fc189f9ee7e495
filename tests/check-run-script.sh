#!/usr/bin/env bash
# Passes when scripts/run.sh, run from a folder of the checkout as the README
# shows, reports a serial number there and leaves nothing that git lists as
# new. The store is a scratch folder, never the machine's.
set -euo pipefail
cd "$(dirname "$0")/.."
store=$(mktemp -d)
# An empty folder is nothing git lists; only what the run leaves in it is.
here=$(mktemp -d run-check.XXXXXX)
trap 'rm -rf "$store" "$here"' EXIT
before=$(git status --porcelain --untracked-files=all)
(cd "$here" && SERIALNO_REGISTRY_ROOT=$store bash ../scripts/run.sh) ||
  { echo "scripts/run.sh ended with status $?"; exit 1; }
grep -Eq '^SerialNo = [0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$' "$here/serialno.txt" ||
  { echo "no serial number reported in $here/serialno.txt"; exit 1; }
after=$(git status --porcelain --untracked-files=all)
if [ "$after" != "$before" ]; then
  echo "scripts/run.sh left in the checkout:"
  diff <(echo "$before") <(echo "$after") || true
  exit 1
fi
echo "ok: scripts/run.sh left the checkout as it was"
