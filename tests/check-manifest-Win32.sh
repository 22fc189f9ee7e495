#!/usr/bin/env bash
# Passes when the program's manifest sets UTF-8 as its code page and the
# legacy copy's manifest is the same but for that one setting, so that the
# suites that run the copy see what a Windows without that setting does.
# Usage: check-manifest-Win32.sh PROGRAM LEGACY_COPY
set -euo pipefail
manifest() { tr -d '\0' <"$1" | sed -n '/<assembly /,/<\/assembly>/p'; }
program=$(manifest "$1")
legacy=$(manifest "$2")
fail() { echo "FAIL: $*"; exit 1; }
[ -n "$program" ] || fail "no manifest found in $1"
[ -n "$legacy" ] || fail "no manifest found in $2"
grep -q '<activeCodePage [^>]*>UTF-8</activeCodePage>' <<<"$program" ||
  fail "the program does not ask for UTF-8: $program"
grep -q 'activeCodePage' <<<"$legacy" && fail "the legacy copy still sets a code page: $legacy"
diff <(grep -v '<activeCodePage' <<<"$program") <(echo "$legacy") >/dev/null ||
  fail "the manifests differ in more than the code page: $(diff <(echo "$program") <(echo "$legacy"))"
echo "ok: only the program sets UTF-8; the copy is otherwise the same"
