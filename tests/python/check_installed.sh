#!/usr/bin/env bash
# Installs the build tree into a fresh prefix and applies the effect with the
# installed Python package: it finds the installed runtime and module by
# itself (PYTHONPATH only names the prefix's package folder, which is on
# python3's own path for /usr).
#   check_installed.sh BUILD_DIR WORK_DIR PYTHON_DIR PYTHON
set -euo pipefail
build=$1 work=$2 pythondir=$3 python=$4
rm -rf "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cd "$work"
PYTHONPATH="$work/prefix/$pythondir" "$python" - "$work/prefix" <<'PY'
import sys
import numpy
import kelto
from kelto import _native
prefix = sys.argv[1]
assert kelto.__file__.startswith(prefix), kelto.__file__
assert _native._library_path().startswith(prefix), _native._library_path()
pixels = numpy.array([[[200, 100, 50]]], numpy.uint8)
upper = numpy.full((1, 1), 230, numpy.float32)
lower = numpy.full((1, 1), 20, numpy.float32)
print(*kelto.apply(pixels, strength=1, saturation=1, upper=upper, lower=lower)[0, 0])
PY
rm -rf "$work"
