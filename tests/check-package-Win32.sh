#!/usr/bin/env bash
# Builds the Windows .zip from a Windows build folder and checks that it holds
# the built serialno.exe and the README.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G ZIP -B "$work/out" >/dev/null)
zip=$(ls "$work"/out/*.zip)
echo "$(basename "$zip")"
(cd "$work" && cmake -E tar xf "$zip")
folder="$work/$(basename "$zip" .zip)"
ls -l "$folder"
[ "$(ls "$folder" | sort | tr '\n' ' ')" = "README.md serialno.exe " ] || fail "unexpected contents"
# The package's copy is the built one, stripped of its symbols. Stripping
# stamps the header with the time, so the sections' contents are compared.
x86_64-w64-mingw32-strip -o "$work/built.exe" "$build/bin/serialno.exe"
sections() { x86_64-w64-mingw32-objdump -s "$1" | tail -n +3; }
cmp -s <(sections "$folder/serialno.exe") <(sections "$work/built.exe") ||
  fail "the zip's serialno.exe is not the built one"
echo "ok"
