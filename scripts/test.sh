#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds both targets and
# runs every test natively and under qemu-arm, then the static checks (the
# layout, the layers, clang-tidy) and the sanitizer and fuzzing runs
# (scripts/sanitize.sh, scripts/fuzz.sh).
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
# The Python tests once more with a python3 first on PATH that has none of
# the packages (as a pyenv or venv one may lack numpy and pytest): the build
# must find the interpreter that has them (scripts/python.sh) by itself.
echo "== Python tests, a python3 without numpy first on PATH"
shadow=$root/build/python-shadow
mkdir -p "$shadow"
printf '#!/bin/sh\n# A python3 without its site packages.\nexec /usr/bin/python3 -S "$@"\n' \
  >"$shadow/python3"
chmod +x "$shadow/python3"
if ! "$shadow/python3" -c 'import numpy' 2>/dev/null; then
  PATH="$shadow:$PATH" cmake "$root/build/native" -UKELTO_PYTHON >/dev/null &&
    PATH="$shadow:$PATH" ctest --test-dir "$root/build/native" -R '^python\.' -j "$jobs" \
      --output-on-failure || status=1
else
  echo "the stand-in python3 imports numpy; this check cannot run here" >&2
  status=1
fi
# The layout (clang-format), the layers' includes and clang-tidy's checks
# over the native tree's compile database.
echo "== static checks"
"$root/scripts/check_format.sh" || status=1
"$root/scripts/check_layers.sh" || status=1
"$root/scripts/tidy.sh" "$root/build/native" || status=1
# Bad input, load and faults: the native suite under the sanitizers, then
# every fuzz target for a bounded time (KELTO_FUZZ_SECONDS each, at once).
echo "== sanitizers"
"$root/scripts/sanitize.sh" || status=1
echo "== fuzzing"
"$root/scripts/fuzz.sh" -t "${KELTO_FUZZ_SECONDS:-60}" || status=1
exit $status
