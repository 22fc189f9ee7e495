#!/usr/bin/env bash
# Passes when shellcheck finds nothing in any shell script of the checkout:
# every *.sh file (the sourced ones name their shell in a directive) and
# every other file that starts with a sh or bash shebang. Files git ignores
# are not the project's and are left out; new ones not yet added are in.
# Templates (*.j2) are shell only once rendered: the fleet test checks the
# local fact as a host has it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts=()
while IFS= read -r -d '' file; do
  [ -f "$file" ] || continue  # deleted, not yet committed
  [[ $file == *.j2 ]] && continue
  if [[ $file == *.sh ]] || head -n 1 "$file" | grep -Eq '^#!.*[/ ](ba|da)?sh( |$)'; then
    scripts+=("$file")
  fi
done < <(git ls-files -z --cached --others --exclude-standard)
echo "shellcheck on ${#scripts[@]} scripts"
shellcheck "${scripts[@]}"
