#!/usr/bin/env bash
# The layout: every C and C++ source of the project as clang-format (with
# .clang-format) would write it. Prints each place that differs and fails;
# `clang-format -i FILE` lays a file out.
#   check_format.sh [ROOT]   (default: this script's tree)
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cd "$root"
mapfile -t files < <(find host tone module runtime tool python tests fuzz bench docs -type f \
  \( -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' \) | sort)
clang-format --dry-run -Werror "${files[@]}"
echo "layout: ok (${#files[@]} files)"
