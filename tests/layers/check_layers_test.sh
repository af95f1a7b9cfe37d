#!/usr/bin/env bash
# scripts/check_layers.sh on small trees of its own: each case one include,
# which the check must pass or refuse (naming the file and line).
#   check_layers_test.sh CHECKER
set -u
checker=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

# case EXPECT FILE INCLUDE: FILE (under the tree) includes INCLUDE; every
# header a case may name exists in the tree.
run_case() {
  local expect=$1 file=$2 include=$3 tree="$work/tree"
  rm -rf "$tree"
  mkdir -p "$tree"/{host,tone,module,runtime/src,runtime/include/kx,tool/formats,bench,docs/examples,tests/tool,fuzz}
  for header in host/kx_host.h tone/pipeline.h module/exports.h runtime/src/errors.h \
    runtime/include/kx/support.hpp tool/options.hpp tool/formats/format.hpp; do
    echo "// $header" >"$tree/$header"
  done
  printf '#include <vector>\n#include %s\n' "$include" >>"$tree/$file"
  local line output status
  line=$(wc -l <"$tree/$file")
  output=$("$checker" "$tree" 2>&1)
  status=$?
  if [ "$expect" = pass ] && [ $status -ne 0 ]; then
    echo "FAIL: $file including $include was refused: $output"
    fail=1
  elif [ "$expect" = refuse ] && { [ $status -eq 0 ] || ! grep -q "^layers: $file:$line includes" <<<"$output"; }; then
    echo "FAIL: $file including $include was not refused at line $line: $output"
    fail=1
  fi
}

run_case pass module/entries.cpp '"tone/pipeline.h"'
run_case pass module/entries.cpp '"host/kx_host.h"'
run_case pass module/kernels.cpp '"exports.h"' # beside the file
run_case pass runtime/src/levelmaps.cpp '"tone/pipeline.h"'
run_case pass runtime/src/levelmaps.cpp '"errors.h"'
run_case pass runtime/src/module_impl.h '"host/kx_host.h"'
run_case pass runtime/include/kx/look.hpp '"kx/support.hpp"'
run_case pass tool/apply.cpp '"kx/support.hpp"'
run_case pass tool/apply.cpp '<kx/support.hpp>'
run_case pass tool/formats/png.cpp '"format.hpp"'
run_case pass tool/formats/png.cpp '"tool/options.hpp"'
run_case pass bench/bench.cpp '"module/exports.h"'
run_case pass docs/examples/look.cpp '<kx/support.hpp>'
run_case pass tests/tool/options_test.cpp '"tool/options.hpp"'
run_case pass fuzz/elf_fuzz.cpp '"runtime/src/errors.h"'

run_case refuse tone/pipeline.h '"module/exports.h"'
run_case refuse tone/pipeline.h '"kx/support.hpp"'
run_case refuse module/entries.cpp '"runtime/src/errors.h"'
run_case refuse module/entries.cpp '"kx/support.hpp"'
run_case refuse module/entries.cpp '"tool/options.hpp"'
run_case refuse host/kx_host.h '"module/exports.h"'
run_case refuse runtime/src/launch.cpp '"module/exports.h"'
run_case refuse runtime/src/launch.cpp '"tool/options.hpp"'
run_case refuse runtime/src/launch.cpp '"../../tool/options.hpp"'
run_case refuse tool/apply.cpp '"runtime/src/errors.h"'
run_case refuse tool/apply.cpp '"tone/pipeline.h"'
run_case refuse bench/bench.cpp '"tool/options.hpp"'
run_case refuse docs/examples/look.cpp '"tool/options.hpp"'

[ $fail = 0 ] && echo "check_layers: every case as expected"
exit $fail
