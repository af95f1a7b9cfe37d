#!/usr/bin/env bash
# The ARM build's per-value rules on every one of the 2^32 float patterns
# under qemu-arm (the test suite checks every 61st there): about 800 s of CPU
# time, spread over up to 8 threads (2 min 47 s on 15 busy cores). Needs the
# ARM tree built (scripts/build.sh armv7); runs the emulator as its tests do.
#   scripts/rules_sweep.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/armv7"
test="$build/bin/module_rules_test"
[ -x "$test" ] || { echo "rules_sweep.sh: $test is missing; run scripts/build.sh armv7 first" >&2; exit 1; }
prefix=$(sed -n 's/^KELTO_ARM_RUNTIME_ROOT:PATH=//p' "$build/CMakeCache.txt")
KELTO_RULES_STRIDE=1 qemu-arm -cpu cortex-a9 -L "${prefix:-/}" "$test"
