#!/usr/bin/env bash
# The AVX2 and AVX-512 objects among the given ones may define no global or
# weak symbol but their lane walks: an out-of-line copy of a shared inline function
# built with AVX2 or AVX-512 could be the copy the linker keeps for baseline callers,
# which would then fault on a CPU without them.
#   check_isolated.sh OBJECT...
set -u
fail=0
checked=0
for object in "$@"; do
  case "$object" in *avx2* | *avx512*) ;; *) continue ;; esac
  checked=$((checked + 1))
  others=$(nm -C --defined-only "$object" | awk '$2 !~ /^[tdbr]$/' |
    grep -Ev ' [TW] unsigned int kernels::expandAvx(2|512)<' || true)
  if [ -n "$others" ]; then
    echo "$object defines shared symbols besides the lane walks:" >&2
    echo "$others" >&2
    fail=1
  fi
done
[ $checked -gt 1 ] || { echo "no AVX2 and AVX-512 objects among the arguments" >&2; exit 1; }
[ $fail = 0 ] && echo "AVX2 and AVX-512 objects isolated ($checked checked)"
exit $fail
