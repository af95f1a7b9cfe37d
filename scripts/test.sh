#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds both targets and
# runs every test natively and under qemu-arm.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" native armv7
jobs=$(nproc)
status=0
for t in native armv7; do
  echo "== tests: $t"
  ctest --test-dir "$root/build/$t" -j "$jobs" --output-on-failure || status=1
done
exit $status
