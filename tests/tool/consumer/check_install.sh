#!/usr/bin/env bash
# Checks an installed kelto tree as a user and an application developer meet
# it: the private layout (no file named like a system library on the default
# search path), the installed kelto finding its module with no environment
# variable and applying the effect to a sample, the consumer example built
# against the tree with find_package(kelto) and with pkg-config and run, and
# the Python package imported when the tree has one.
#   check_install.sh [--from BUILD_DIR] [--system PACKAGES] PREFIX LIBDIR CONSUMER_SOURCE WORK_DIR SAMPLE
# --from installs BUILD_DIR into PREFIX first (cmake --install --prefix).
# --system: PREFIX (/usr) holds the installed Debian packages PACKAGES (one
# word, names apart by spaces), so their files are the ones dpkg lists, the consumer is built with no
# CMAKE_PREFIX_PATH or PKG_CONFIG_PATH and Python imports with no PYTHONPATH;
# the C library's own link-time files must still work.
# LIBDIR is relative to PREFIX (lib, lib/x86_64-linux-gnu).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build='' package=''
while [ $# -gt 0 ]; do
  case $1 in
  --from) build=$2; shift 2 ;;
  --system) package=$2; shift 2 ;;
  *) break ;;
  esac
done
if [ $# -ne 5 ]; then
  echo "usage: check_install.sh [--from BUILD_DIR] [--system PACKAGE] PREFIX LIBDIR CONSUMER_SOURCE WORK_DIR SAMPLE" >&2
  exit 2
fi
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
if [ -n "$package" ]; then
  # shellcheck disable=SC2086
  files=$(dpkg -L $package | while read -r f; do [ -d "$f" ] || echo "$f"; done)
else
  files=$(find "$prefix" ! -type d)
fi

# The only shared libraries are in the private folder, the stand-ins among
# them; nothing else is named like a library the loader or the linker finds.
for f in libKXSupport.so libc.so libm.so; do
  [ -f "$private/lib/$f" ] || problem "$private/lib/$f is missing"
done
[ -f "$private/modules/libkx.kelto.so" ] || problem "$private/modules/libkx.kelto.so is missing"
outside=$(grep -E '\.so(\.[0-9.]+)?$' <<<"$files" | grep -v "^$private/" || true)
[ -z "$outside" ] || problem "shared libraries outside $private: $outside"
if [ -n "$package" ]; then
  # The system's C library still links: its libc.so is still its own.
  owner=$(dpkg -S "$prefix/$libdir/libc.so" 2>/dev/null || true)
  [ -z "$owner" ] || grep -q "^libc6-dev" <<<"$owner" || problem "$prefix/$libdir/libc.so belongs to $owner"
  printf '#include <math.h>\n#include <stdio.h>\nint main(void) { printf("%%g\\n", sqrt(2.0)); }\n' \
    >"$work/hello.c"
  cc "$work/hello.c" -o "$work/hello" -lm -lc && "$work/hello" >/dev/null ||
    problem "a program linked with -lc -lm does not build or run any more"
fi

# The installed tool, with nothing in the environment to help it.
tool=(env -u LD_LIBRARY_PATH -u KELTO_SIMD "$prefix/bin/kelto")
if module=$("${tool[@]}" info | sed -n 's/^module: //p'); then
  [ "$(readlink -f "$module")" = "$(readlink -f "$private/modules/libkx.kelto.so")" ] ||
    problem "kelto loads the module $module, not the installed one"
else
  problem "the installed kelto does not start or finds no module"
fi
version=$("${tool[@]}" --version) || problem "kelto --version failed"
out="$work/sample-out.${sample##*.}"
"${tool[@]}" apply "$sample" "$out" || problem "kelto apply $sample failed"
[ -s "$out" ] || problem "kelto apply wrote no $out"

# The consumer, both ways; it prints the worked example's pixels: (200, 100,
# 50) over the levels 230 and 20 gives (189, 103, 60), (255, 0, 0) gives
# (220, 8, 8).
expected=$'189 103 60 255\n220 8 8 255'
cmake_paths=() pc_path=()
if [ -z "$package" ]; then
  cmake_paths=(-DCMAKE_PREFIX_PATH="$prefix")
  pc_path=(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig")
fi
if cmake -S "$source" -B "$work/cmake" "${cmake_paths[@]}" >"$work/cmake.log" 2>&1 &&
  cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1; then
  [ "$(env -u LD_LIBRARY_PATH "$work/cmake/app")" = "$expected" ] ||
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

# The files library (kelto/files.h), both ways: it reads the sample, writes
# it again as PNG and applies the default look to that copy, which must be
# the installed tool's bytes.
files_run() { # BINARY
  rm -rf "$work/files-out" && mkdir -p "$work/files-out"
  env -u LD_LIBRARY_PATH "$1" "$sample" "$work/files-out" >"$work/files-out/said" &&
    grep -Eq '^[0-9]+ [0-9]+ [134] [0-9]+$' "$work/files-out/said" &&
    "${tool[@]}" apply "$work/files-out/copy.png" "$work/files-out/tool.jpg" &&
    cmp -s "$work/files-out/applied.jpg" "$work/files-out/tool.jpg"
}
if cmake -S "$source/files" -B "$work/files-cmake" "${cmake_paths[@]}" >"$work/files.log" 2>&1 &&
  cmake --build "$work/files-cmake" >>"$work/files.log" 2>&1; then
  files_run "$work/files-cmake/files" ||
    problem "the files example built with CMake does not read, write and apply as the tool does"
else
  cat "$work/files.log" >&2
  problem "the files example does not build with find_package(kelto) and kelto::KeltoFiles"
fi
if flags=$(env "${pc_path[@]}" pkg-config --cflags --libs kelto-files); then
  # shellcheck disable=SC2086
  cc -std=c11 -Wall -Werror "$source/files/main.c" -o "$work/files-pc" $flags ||
    problem "the files example does not build with pkg-config kelto-files"
  files_run "$work/files-pc" ||
    problem "the files example built with pkg-config does not read, write and apply as the tool does"
else
  problem "pkg-config does not find kelto-files"
fi

# The installed examples compile as the README says, with pkg-config's flags.
examples=$(grep '/examples/default_look\.c$' <<<"$files" || true)
if [ -z "$examples" ]; then
  problem "the examples (share/doc/.../examples/default_look.c) are not installed"
elif cflags=$(env "${pc_path[@]}" pkg-config --cflags kelto); then
  # shellcheck disable=SC2086
  cc -std=c11 -Wall -Werror -c "$examples" -o "$work/default_look_c.o" $cflags ||
    problem "the installed example $examples does not compile"
  # shellcheck disable=SC2086
  c++ -std=c++20 -Wall -Werror -c "${examples}pp" -o "$work/default_look_cpp.o" $cflags ||
    problem "the installed example ${examples}pp does not compile"
fi

# The Python package, when the tree has one: with Debian's python3 for the
# system's package (its folder is on that interpreter's path), else with the
# project's interpreter (scripts/python.sh), whatever python3 is first on PATH.
python=$(grep -m1 '/kelto/__init__\.py$' <<<"$files" || true)
if [ -n "$python" ]; then
  pythonpath=()
  if [ -n "$package" ]; then
    interpreter=/usr/bin/python3
  else
    pythonpath=(PYTHONPATH="$(dirname "$(dirname "$python")")")
    interpreter=$("$here/../../../scripts/python.sh") || problem "no Python to import kelto with"
  fi
  got=$(cd "$work" && env -u LD_LIBRARY_PATH "${pythonpath[@]}" "$interpreter" -c \
    'import kelto; print("kelto", kelto.__version__)') || problem "$interpreter cannot import kelto"
  [ "$got" = "$version" ] || problem "the Python package says '$got', kelto --version '$version'"
fi

if [ $fail = 0 ]; then
  echo "install check: ok ($prefix, libdir $libdir${package:+, package $package}${python:+, Python package})"
  rm -rf "$work"
fi
exit $fail
