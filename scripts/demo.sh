#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds and
# installs the native tree, and applies the effect to the bundled sample.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" native
mkdir -p "$root/out/demo"
result="$root/out/demo/chelsea-kelto.pam"
"$root/out/native/bin/kelto" apply "$root/samples/chelsea.pam" "$result"
echo "wrote $result"
