#!/usr/bin/env bash
# Checks what libKXSupport.so exports: its soname is its file name (the name
# modules record as needed), every defined dynamic symbol is in the version
# node KX_0.2 and belongs to the C API (kx...) or the C++ API (namespace kx).
#   check_exports.sh LIBRARY
set -u
library=$1
fail=0
problem() {
  echo "runtime exports: $*" >&2
  fail=1
}
[ "$(basename "$library")" = libKXSupport.so ] || problem "the file is named $(basename "$library")"
readelf -d -W "$library" | grep -q '(SONAME).*\[libKXSupport.so\]' || problem "SONAME is not libKXSupport.so"
# Num: Value Size Type Bind Vis Ndx Name
defined=$(readelf --dyn-syms -W "$library" | awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $5 != "LOCAL" {print $8}')
[ -n "$defined" ] || problem "exports nothing"
unversioned=$(grep -v '@@KX_0\.2$' <<<"$defined" | grep -vx 'KX_0\.2')
[ -z "$unversioned" ] || problem "symbols outside KX_0.2: $(tr '\n' ' ' <<<"$unversioned")"
foreign=$(sed 's/@@KX_0\.2$//' <<<"$defined" | grep -vx 'KX_0\.2' |
  grep -vE '^(kx[A-Z][A-Za-z0-9]*|_Z(GV)?Z?NK?2kx.*|_ZT[ISVT]N2kx.*)$')
[ -z "$foreign" ] || problem "symbols of neither API: $(tr '\n' ' ' <<<"$foreign")"
grep -q '^kxVersion@@KX_0\.2$' <<<"$defined" || problem "kxVersion is not exported"
grep -q '^kxClearObject@@KX_0\.2$' <<<"$defined" || problem "kxClearObject is not exported"
[ $fail = 0 ] && echo "runtime exports: ok ($(wc -l <<<"$defined") symbols in KX_0.2)"
exit $fail
