#!/usr/bin/env bash
# Installs the build tree into a fresh prefix, builds the consumer against it
# with find_package(kelto) and with pkg-config, and runs both.
#   check_install.sh BUILD_DIR CONSUMER_SOURCE WORK_DIR
set -euo pipefail
build=$1 source=$2 work=$3
rm -rf "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$source" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer"
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
# shellcheck disable=SC2046
c++ -std=c++20 "$source/main.cpp" -o "$work/consumer-pc" $(pkg-config --cflags --libs kelto)
"$work/consumer-pc"
rm -rf "$work"
