#!/usr/bin/env bash
# The ARM module's code holds no fused multiply-add and no vector (NEON)
# float arithmetic: a fused operation rounds once where the pipeline rounds
# twice, and the vector unit flushes subnormals to zero.
#   check_arm_float.sh OBJDUMP MODULE.so
# vmla, vmls, vnmla and vnmls on single registers are allowed: on VFP they
# round the product before the sum, so every result equals the separate
# multiply and add (at most a NaN's sign or which of two NaNs comes out
# differs, which the compiler's own operand order decides for a plain add too).
set -u
objdump=$1
module=$2
code=$("$objdump" -d --no-show-raw-insn "$module") || exit 1
fused=$(grep -E '\svf(n)?m[as]\.' <<<"$code" || true)
vector=$(grep -E '\sv[a-z]+\.f(32|64)\s+(.*[^a-z])?q[0-9]+|\sv[a-z]+\.f32\s+d[0-9]+' <<<"$code" || true)
fail=0
if [ -n "$fused" ]; then
  echo "fused multiply-add instructions in the ARM module:" >&2
  head -20 <<<"$fused" >&2
  fail=1
fi
if [ -n "$vector" ]; then
  echo "vector float arithmetic (subnormals flushed) in the ARM module:" >&2
  head -20 <<<"$vector" >&2
  fail=1
fi
[ "$fail" = 0 ] && echo "no fused multiply-add and no vector float arithmetic in $module"
exit "$fail"
