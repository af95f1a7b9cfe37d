#!/usr/bin/env bash
# clang-tidy, with the checks of .clang-tidy, over the project's own sources
# (host, tone, module, runtime, tool) as the native tree's compile database
# builds them; any finding fails. The tests are left out: they run.
#   scripts/tidy.sh [BUILD_DIR]   (default: build/native, from scripts/build.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/native}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy: $build has no compile_commands.json; build it first (scripts/build.sh native)" >&2
  exit 2
fi
# clang, unlike GCC, turns AVX-512 off with -mno-fma (its AVX-512 needs FMA),
# which would hide the AVX-512 paths from the analysis; the analysis makes no
# code, so the flag is dropped for it. The GCC-only warning options the
# build passes are unknown to clang and not reported.
db=$(mktemp -d)
trap 'rm -rf "$db"' EXIT
sed 's/ -mno-fma//g' "$build/compile_commands.json" >"$db/compile_commands.json"
run-clang-tidy -p "$db" -j "${KELTO_TIDY_JOBS:-$(nproc)}" -quiet \
  -extra-arg=-Wno-unknown-warning-option "^$root/(host|tone|module|runtime|tool)/" >"$db/log" 2>&1 ||
  { grep -E 'error:|warning:' "$db/log" | sort -u >&2; echo "tidy: findings above" >&2; exit 1; }
echo "tidy: no findings ($(grep -cE "\"file\": \"$root/(host|tone|module|runtime|tool)/" "$db/compile_commands.json") files)"
