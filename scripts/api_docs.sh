#!/usr/bin/env bash
# Writes the API reference docs/api (HTML) from the installed headers'
# comments with Debian's doxygen (docs/Doxyfile). Any doxygen warning fails.
#   scripts/api_docs.sh [OUTPUT_DIR]   (default: docs/api)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-docs/api}
cd "$root"
rm -rf "$out"
mkdir -p "$out"
(cat docs/Doxyfile; echo "OUTPUT_DIRECTORY = $out") | doxygen -
echo "wrote $out/index.html"
