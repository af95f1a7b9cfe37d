#!/usr/bin/env bash
# Prints the Python interpreter the project's own Python runs with (its
# build, tests, packaging checks and benchmarks): $KELTO_PYTHON when set;
# else Debian's /usr/bin/python3 when it imports numpy; else the first
# python3 on PATH that does. Whatever python3 comes first on PATH (a pyenv
# or a venv without numpy, say) is only taken when it has the packages.
#   scripts/python.sh [MODULE...]   # the interpreter must import these too (default: numpy)
set -euo pipefail
modules=("$@")
[ ${#modules[@]} -eq 0 ] && modules=(numpy)
imports=$(IFS=,; echo "import ${modules[*]}")
if [ -n "${KELTO_PYTHON:-}" ]; then
  if "$KELTO_PYTHON" -c "$imports" 2>/dev/null; then
    echo "$KELTO_PYTHON"
    exit 0
  fi
  echo "python.sh: KELTO_PYTHON=$KELTO_PYTHON cannot '$imports'; set it to an interpreter that has" \
    "them, or unset it to use Debian's /usr/bin/python3" >&2
  exit 1
fi
candidates=(/usr/bin/python3)
IFS=: read -ra folders <<<"${PATH:-}"
for folder in "${folders[@]}"; do
  [ -x "${folder:-.}/python3" ] && candidates+=("${folder:-.}/python3")
done
for python in "${candidates[@]}"; do
  if [ -x "$python" ] && "$python" -c "$imports" 2>/dev/null; then
    echo "$python"
    exit 0
  fi
done
echo "python.sh: no python3 here can '$imports' (tried ${candidates[*]}): install Debian's" \
  "python3-numpy (scripts/deps.sh), or set KELTO_PYTHON to an interpreter that has it" >&2
exit 1
