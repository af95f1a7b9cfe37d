#!/usr/bin/env bash
# The module against strict-float Halide builds of the same kernels:
# installs Debian's Halide 14 when it is missing (libhalide14-0-dev, which
# brings LLVM 14; the normal build and the tests never need it, so
# scripts/deps.sh leaves it out), configures build/halide with
# -DKELTO_HALIDE_BENCH=ON, builds kelto_halide_bench and runs it with the
# arguments given (see bench/halide/kelto_halide_bench.cpp):
#
#   bench/halide/run.sh [--build-only] [--rounds=N] [--threads=N] [--pin=CPU] [--check-only]
#
# KELTO_HALIDE_VECTORS=N and KELTO_HALIDE_LEVELS=true choose another
# schedule of the Halide builds (see kelto_halide_generator.cpp).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build_only=0
args=()
for a in "$@"; do
  if [ "$a" = --build-only ]; then build_only=1; else args+=("$a"); fi
done
if ! dpkg-query -W -f='${Status}' libhalide14-0-dev 2>/dev/null | grep -q "install ok installed"; then
  sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "Installing Halide (libhalide14-0-dev) for the comparison"
  wait_lock=(-o DPkg::Lock::Timeout=900)
  "${sudo[@]}" apt-get "${wait_lock[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "${wait_lock[@]}" install -y -qq \
    --no-install-recommends libhalide14-0-dev
fi
build="$root/build/halide"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELTO_HALIDE_BENCH=ON \
  -DKELTO_HALIDE_VECTORS="${KELTO_HALIDE_VECTORS:-4}" \
  -DKELTO_HALIDE_LEVELS="${KELTO_HALIDE_LEVELS:-false}" >/dev/null
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake --build "$build" -j "$jobs" --target kelto_halide_bench >/dev/null
[ "$build_only" -eq 1 ] && exit 0
exec "$build/bin/kelto_halide_bench" "${args[@]}"
