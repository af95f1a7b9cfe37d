#!/usr/bin/env bash
# The ARM build's per-value rules on every one of the 2^32 float patterns
# under qemu-arm (the test suite checks every 61st there): about 800 s of CPU
# time, spread over up to 8 threads. Needs the ARM tree built
# (scripts/build.sh armv7).
#   scripts/rules_sweep.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
test="$root/build/armv7/bin/module_rules_test"
[ -x "$test" ] || { echo "rules_sweep.sh: $test is missing; run scripts/build.sh armv7 first" >&2; exit 1; }
KELTO_RULES_STRIDE=1 qemu-arm -cpu cortex-a9 -L / "$test"
