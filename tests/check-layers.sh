#!/usr/bin/env bash
# The source folders are layers: each includes only its own headers and those
# of the layers below it, so that nothing low depends on what is built on it.
# Usage: check-layers.sh SOURCE_DIR
set -euo pipefail
cd "$1"
layers=(platform serial store report app service)
status=0
for ((i = 0; i < ${#layers[@]}; i++)); do
  folder=${layers[i]}
  # app/ and service/ are both on top: neither includes the other.
  allowed=("${layers[@]:0:i}" "$folder")
  [ "$folder" = service ] && allowed=("${layers[@]:0:4}" "$folder")
  pattern=$(IFS='|'; echo "${allowed[*]}")
  while IFS= read -r line; do
    echo "check-layers: $line: $folder/ may include only from ${allowed[*]}" >&2
    status=1
  done < <(grep -HnE '^#include "[a-z]+/' "$folder"/*.h "$folder"/*.cpp 2>/dev/null |
    grep -vE "#include \"($pattern)/")
done
[ "$status" -eq 0 ] && echo "check-layers: ${layers[*]} include only downwards"
exit "$status"
