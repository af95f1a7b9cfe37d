#!/usr/bin/env bash
# Builds the Debian packages out/{kelto-runtime,kelto,kelto-dev,python3-kelto}_<version>_<arch>.deb
# with CPack, from a
# tree configured as the system has it: prefix /usr, Debian's multiarch
# libdir (build/package). Before packing, the tree is installed into a
# staging folder and checked there as an installed system tree: the private
# layout, the tool, the consumer built both ways, the Python package
# (tests/tool/consumer/check_install.sh). Then the wheel
# out/kelto-<version>-py3-none-<platform>.whl, checked in a fresh venv
# (scripts/check_wheel.sh).
#   scripts/package.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/package
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DKELTO_DEBIAN_PACKAGE=ON -DKELTO_BUILD_TESTS=OFF -DKELTO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$jobs"
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")

stage=$build/stage
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" >/dev/null
"$root/tests/tool/consumer/check_install.sh" "$stage/usr" "$libdir" "$root/tests/tool/consumer" \
  "$build/stage-check" "$root/samples/rocket.jpg"

rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
mkdir -p "$root/out"
rm -f "$root"/out/{kelto,kelto-runtime,kelto-dev,python3-kelto}_*.deb
debs=("$build"/*.deb)
cp "${debs[@]}" "$root/out/"
for deb in "${debs[@]}"; do
  echo "built out/$(basename "$deb")"
done
# Every installed file is in one of the packages: an install() rule without
# a COMPONENT would leave its file out of all of them.
unpacked=$(for deb in "${debs[@]}"; do dpkg-deb -c "$deb"; done | awk '{print $6}' |
  sed 's|^\./|/|' | grep -v '/$' | sort -u)
missing=$(comm -23 <(cd "$stage" && find . ! -type d | sed 's|^\.||' | sort) <(echo "$unpacked"))
if [ -n "$missing" ]; then
  echo "package.sh: installed but in no package (give their install() rules a COMPONENT):" \
    $missing >&2
  exit 1
fi
# Each package lintian-clean: nothing reported but what
# packaging/lintian-overrides explains.
if command -v lintian >/dev/null; then
  echo "== lintian --pedantic -I"
  lintian --pedantic -I --fail-on error,warning,info,pedantic "${debs[@]}"
  echo "lintian: nothing to report"
fi

# The wheel (offline, with Debian's python3-build and setuptools, no
# isolation), beside the .deb, then checked in a fresh venv.
rm -f "$root"/out/kelto-*.whl
KELTO_WHEEL_BUILD_DIR="$root/build/wheel" KELTO_WHEEL_JOBS=$jobs \
  /usr/bin/python3 -m build --wheel --no-isolation "$root/python" -o "$root/out" \
  >"$build/wheel.log" 2>&1 || { tail -n 40 "$build/wheel.log" >&2; exit 1; }
wheels=("$root"/out/kelto-*.whl)
echo "built out/$(basename "${wheels[0]}")"
"$root/scripts/check_wheel.sh" "${wheels[0]}"
