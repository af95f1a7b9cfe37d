#!/usr/bin/env bash
# The wheel as a venv user meets it: installs it into a fresh venv (with the
# system's site packages, where Debian's numpy and pytest are; nothing comes
# from a package index), checks that the installed copy carries its runtime
# and its kelto command, and runs the Python tests against that copy from
# outside the source tree. Then `pip install ./python` from the source, in
# a second venv, the way a developer installs it.
#   scripts/check_wheel.sh out/kelto-<version>-py3-none-<platform>.whl
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wheel=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python=/usr/bin/python3
unset PYTHONPATH

echo "== the wheel in a fresh venv: $(basename "$wheel")"
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install -q --no-index "$wheel"
cd "$work"
"$work/venv/bin/python" - "$work/venv" <<'PY'
import os, sys
import kelto, kelto._native, kelto._tool
venv = sys.argv[1]
for path in (kelto.__file__, kelto._native._library_path(), kelto._tool.path()):
    assert path.startswith(venv), path + " is not the venv's"
print("kelto", kelto.__version__, "from", os.path.dirname(kelto.__file__))
PY
"$work/venv/bin/kelto" --version
env KELTO_TOOL="$work/venv/bin/kelto" KELTO_SOURCE_DIR="$root" PYTHONDONTWRITEBYTECODE=1 \
  "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/python"

echo "== pip install ./python in a fresh venv"
"$python" -m venv --system-site-packages "$work/source-venv"
"$work/source-venv/bin/pip" install -q --no-index --no-build-isolation "$root/python"
"$work/source-venv/bin/python" -c 'import kelto; print("kelto", kelto.__version__, "from", kelto.__file__)'
"$work/source-venv/bin/kelto" --version
