#!/usr/bin/env bash
# Builds and installs both trees: native x86-64 into out/native and ARMv7
# into out/armv7 (build directories build/native and build/armv7).
#   scripts/build.sh [native|armv7]...   (default: both)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(native armv7)
jobs=$(nproc)
for t in "${targets[@]}"; do
  case $t in
  # The native tree's cross-target test runs the ARM tree's tool too.
  native) toolchain=(-DKELTO_ARM_TREE="$root/build/armv7") ;;
  armv7) toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/armv7-toolchain.cmake") ;;
  *) echo "build.sh: unknown target '$t' (use native or armv7)" >&2; exit 2 ;;
  esac
  cmake -S "$root" -B "$root/build/$t" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$root/out/$t" >/dev/null
  cmake --build "$root/build/$t" -j "$jobs"
  cmake --install "$root/build/$t" >/dev/null
  echo "built and installed $t into out/$t"
done
