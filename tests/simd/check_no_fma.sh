#!/usr/bin/env bash
# The vector paths' objects hold no fused multiply-add: each product is
# rounded before it is added (the AVX2 and AVX-512 files are built with
# -mno-fma, the stages with -ffp-contract=off).
#   check_no_fma.sh OBJECT...
set -u
found=$(objdump -d --no-show-raw-insn "$@" | grep -E '\bv?f(n)?m(add|sub)[0-9a-z]*\b' || true)
if [ -n "$found" ]; then
  echo "fused multiply-add instructions in the vector paths:" >&2
  echo "$found" | head -20 >&2
  exit 1
fi
echo "no fused multiply-add in $# objects"
