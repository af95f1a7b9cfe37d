#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds and
# installs the native tree, and applies the effect (default settings) to the
# bundled sample photograph, with a before/after picture beside it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" native
mkdir -p "$root/out/demo"
result="$root/out/demo/rocket-kelto.jpg"
compare="$root/out/demo/rocket-compare.png"
"$root/out/native/bin/kelto" apply "$root/samples/rocket.jpg" "$result" --compare "$compare"
echo "The result is $result"
echo "Before and after, side by side: $compare"
