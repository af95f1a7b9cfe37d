#!/usr/bin/env bash
# Keeps the layers: tool -> runtime -> module and tone, with host/ the
# contract between module and runtime. A folder includes only its own
# headers and those of the layers below it:
#   host/     host/
#   tone/     tone/
#   module/   module/, tone/, host/
#   runtime/  runtime/, tone/, host/ (a module only through host/)
#   tool/     tool/ and the runtime's public headers (kx/...)
#   bench/    anything but tool/
#   docs/     the runtime's public headers
# tests/ and fuzz/ test every layer and may include any. An include is
# resolved as the compiler does: beside the including file, then from the
# top of the tree, then among the runtime's public headers (kx/...).
#   check_layers.sh [ROOT]   (default: this script's tree)
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cd "$root"

# The layer of a path relative to the tree's top: its first folder.
layer_of() {
  case $1 in
  runtime/include/kx/* | kx/*) echo public ;;
  */*) echo "${1%%/*}" ;;
  *) echo top ;;
  esac
}

allowed() { # FROM TO
  case "$1:$2" in
  host:host | tone:tone) return 0 ;;
  module:module | module:tone | module:host) return 0 ;;
  runtime:runtime | runtime:public | runtime:tone | runtime:host) return 0 ;;
  tool:tool | tool:public) return 0 ;;
  bench:tool) return 1 ;;
  bench:*) return 0 ;;
  docs:public) return 0 ;;
  esac
  return 1
}

fail=0
checked=0
while IFS= read -r file; do
  from=${file%%/*}
  case $from in tests | fuzz | top) continue ;; esac
  dir=$(dirname "$file")
  while IFS=: read -r line include; do
    kind=${include:0:1}
    name=${include:1:${#include}-2}
    target=
    if [ "$kind" = '"' ] && [ -f "$dir/$name" ]; then
      target=$(realpath -m --relative-to="$root" "$dir/$name")
    elif [ "$kind" = '"' ] && [ -f "$name" ]; then
      target=$name
    elif [[ $name == kx/* ]]; then
      target=$name
    else
      continue # a system header
    fi
    checked=$((checked + 1))
    to=$(layer_of "$target")
    if ! allowed "$from" "$to"; then
      what="$to/"
      [ "$to" = public ] && what="the runtime's public headers"
      echo "layers: $file:$line includes $target: $from/ may not include from $what" >&2
      fail=1
    fi
  done < <(grep -noE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][^">]+[">]' "$file" |
    sed -E 's/^([0-9]+):.*include[[:space:]]*/\1:/')
done < <(find host tone module runtime tool bench docs -type f \
  \( -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' -o -name '*.h.in' \) | sort)

[ $fail = 0 ] && echo "layers: ok ($checked includes)"
exit $fail
