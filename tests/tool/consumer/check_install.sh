#!/usr/bin/env bash
# Checks an installed kelto tree as a user and an application developer meet
# it: the private layout (no file named like a system library on the default
# search path), the installed kelto finding its module with no environment
# variable and applying the effect to a sample, and the consumer example
# built against the tree with find_package(kelto) and with pkg-config, run.
#   check_install.sh [--from BUILD_DIR] [--system] PREFIX LIBDIR CONSUMER_SOURCE WORK_DIR SAMPLE
# --from installs BUILD_DIR into PREFIX first (cmake --install --prefix).
# --system: PREFIX is on the default search paths (an installed package), so
# the consumer is built with no CMAKE_PREFIX_PATH or PKG_CONFIG_PATH.
# LIBDIR is relative to PREFIX (lib, lib/x86_64-linux-gnu).
set -euo pipefail
build='' system=0
while [ $# -gt 0 ]; do
  case $1 in
  --from) build=$2; shift 2 ;;
  --system) system=1; shift ;;
  *) break ;;
  esac
done
[ $# -eq 5 ] || { echo "usage: check_install.sh [--from BUILD_DIR] [--system] PREFIX LIBDIR CONSUMER_SOURCE WORK_DIR SAMPLE" >&2; exit 2; }
prefix=$1 libdir=$2 source=$3 work=$4 sample=$5
fail=0
problem() {
  echo "install check: $*" >&2
  fail=1
}

rm -rf "$work"
mkdir -p "$work"
if [ -n "$build" ]; then
  rm -rf "$prefix"
  cmake --install "$build" --prefix "$prefix" >/dev/null
fi
private="$prefix/$libdir/kelto"

# The only shared libraries are in the private folder, the stand-ins among
# them; nothing else is named like a library the loader or the linker finds.
for f in libKXSupport.so libc.so libm.so; do
  [ -f "$private/lib/$f" ] || problem "$private/lib/$f is missing"
done
[ -f "$private/modules/libkx.kelto.so" ] || problem "$private/modules/libkx.kelto.so is missing"
outside=$(find "$prefix" -path "$private" -prune -o \( -name '*.so' -o -name '*.so.*' \) -print)
[ -z "$outside" ] || problem "shared libraries outside $private: $outside"

# The installed tool, with nothing in the environment to help it.
tool=(env -u LD_LIBRARY_PATH -u KELTO_SIMD "$prefix/bin/kelto")
if module=$("${tool[@]}" info | sed -n 's/^module: //p'); then
  [ "$(readlink -f "$module")" = "$(readlink -f "$private/modules/libkx.kelto.so")" ] ||
    problem "kelto loads the module $module, not the installed one"
else
  problem "the installed kelto does not start or finds no module"
fi
out="$work/sample-out.${sample##*.}"
"${tool[@]}" apply "$sample" "$out" || problem "kelto apply $sample failed"
[ -s "$out" ] || problem "kelto apply wrote no $out"

# The consumer, both ways; it prints the worked example's pixels: (200, 100,
# 50) over the levels 230 and 20 gives (189, 103, 60), (255, 0, 0) gives
# (220, 8, 8).
expected=$'189 103 60 255\n220 8 8 255'
cmake_paths=() pc_path=()
if [ $system = 0 ]; then
  cmake_paths=(-DCMAKE_PREFIX_PATH="$prefix")
  pc_path=(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig")
fi
if cmake -S "$source" -B "$work/cmake" "${cmake_paths[@]}" >"$work/cmake.log" 2>&1 &&
  cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1; then
  [ "$(env -u LD_LIBRARY_PATH "$work/cmake/consumer")" = "$expected" ] ||
    problem "the consumer built with CMake printed something else"
else
  cat "$work/cmake.log" >&2
  problem "the consumer does not build with find_package(kelto)"
fi
if flags=$(env "${pc_path[@]}" pkg-config --cflags --libs kelto); then
  # shellcheck disable=SC2086
  c++ -std=c++20 "$source/main.cpp" -o "$work/consumer-pc" $flags ||
    problem "the consumer does not build with pkg-config"
  [ "$(env -u LD_LIBRARY_PATH "$work/consumer-pc")" = "$expected" ] ||
    problem "the consumer built with pkg-config printed something else"
else
  problem "pkg-config does not find kelto"
fi

if [ $fail = 0 ]; then
  echo "install check: ok ($prefix, libdir $libdir)"
  rm -rf "$work"
fi
exit $fail
