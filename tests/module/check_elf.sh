#!/usr/bin/env bash
# Checks the module's dynamic interface on the built file:
#   check_elf.sh MODULE.so WORD_BYTES
# SONAME, the needed libraries in order, the run-path, no init or fini
# entries, exactly the eleven defined dynamic symbols with their kinds and
# sizes, and kxClearObject as the only import.
set -u
module=$1
word=$2
fail=0
problem() {
  echo "module interface: $*" >&2
  fail=1
}

dynamic=$(readelf -d -W "$module") || exit 1
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | tr '\n' ' ')
[ "$needed" = "libKXSupport.so libm.so libc.so " ] || problem "NEEDED is '$needed'"
grep -q '(SONAME).*\[libkx.kelto.so\]' <<<"$dynamic" || problem "SONAME is not libkx.kelto.so"
runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p' <<<"$dynamic")
[ "$runpath" = '$ORIGIN/../lib' ] || problem "RUNPATH is '$runpath'"
grep -q '(RPATH)' <<<"$dynamic" && problem "has an RPATH besides the RUNPATH"
grep -qE '\((INIT|FINI|INIT_ARRAY|FINI_ARRAY|PREINIT_ARRAY|TEXTREL)\)' <<<"$dynamic" &&
  problem "has init, fini or text-relocation entries"

# Num: Value Size Type Bind Vis Ndx Name
symbols=$(readelf --dyn-syms -W "$module" | awk '$1 ~ /^[0-9]+:$/ && $5 != "LOCAL" {print $3, $4, $5, $7, $8}')
defined=$(awk '$4 != "UND" {print $5, $2, $1}' <<<"$symbols" | sort)
expected=$(sort <<EOT
.kx.dtor FUNC *
.kx.info OBJECT 187
kelto01.expand FUNC *
kelto23.expand FUNC *
kelto45.expand FUNC *
luminocityO OBJECT $word
luminocityU OBJECT $word
saturation OBJECT 4
strength OBJECT 4
xMult OBJECT 4
yMult OBJECT 4
EOT
)
actual=$(awk '{ if ($2 == "FUNC") $3 = "*"; print }' <<<"$defined")
if [ "$actual" != "$expected" ]; then
  problem "defined dynamic symbols differ:"
  diff <(echo "$expected") <(echo "$actual") >&2
fi
undefined=$(awk '$4 == "UND" && $5 != "" {print $5}' <<<"$symbols" | tr '\n' ' ')
[ "$undefined" = "kxClearObject " ] || problem "undefined symbols are '$undefined'"
grep -q 'GLOBAL' <<<"$(awk '$4 == "UND"' <<<"$symbols")" ||
  problem "kxClearObject is not a global import"

# The module's code reaches its globals directly: a dynamic relocation against
# one of their names would let a same-named symbol elsewhere in the process
# take its place.
relocated=$(readelf -r -W "$module" | awk '$5 ~ /^(luminocityO|luminocityU|strength|saturation|xMult|yMult)$/ {print $5}' | tr '\n' ' ')
[ -z "$relocated" ] || problem "the module's code reaches these globals through the loader: $relocated"

# .kx.info lives in read-only data, the globals in zero-initialised data.
sections=$(readelf -S -W "$module")
section_of() {
  local index
  index=$(readelf --dyn-syms -W "$module" | awk -v n="$1" '$8 == n {print $7}')
  sed -n "s/^ *\[ *$index\] \([^ ]*\).*/\1/p" <<<"$sections"
}
[ "$(section_of .kx.info)" = .rodata ] || problem ".kx.info is in $(section_of .kx.info), not .rodata"
for g in luminocityO luminocityU strength saturation xMult yMult; do
  [ "$(section_of $g)" = .bss ] || problem "$g is in $(section_of $g), not .bss"
done
if readelf -S -W "$module" | grep -qE '\.(init|fini)(_array)? '; then
  problem "has init or fini sections"
fi
[ $fail = 0 ] && echo "module interface: ok ($module)"
exit $fail
