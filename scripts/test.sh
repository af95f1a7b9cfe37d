#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds both targets and
# runs every test natively and under qemu-arm, then the sanitizer and fuzzing
# runs (scripts/sanitize.sh, scripts/fuzz.sh).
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
# Bad input, load and faults: the native suite under the sanitizers, then
# every fuzz target for a bounded time (KELTO_FUZZ_SECONDS each, at once).
echo "== sanitizers"
"$root/scripts/sanitize.sh" || status=1
echo "== fuzzing"
"$root/scripts/fuzz.sh" -t "${KELTO_FUZZ_SECONDS:-60}" || status=1
exit $status
