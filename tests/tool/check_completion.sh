#!/usr/bin/env bash
# Runs the generated bash completion for a few command lines, as bash does
# on TAB, and checks what it offers.
#   check_completion.sh COMPLETION_FILE
set -u
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion || exit 1
# shellcheck disable=SC1090
source "$1" || exit 1
fail=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch photo.jpg libkx.kelto.so
mkdir folder

# offers LINE WORDS...: completing the last word of LINE offers exactly WORDS.
offers() {
  local line=$1
  shift
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=('')
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line COMP_POINT=${#line}
  COMPREPLY=()
  _kelto kelto "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local got want
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
  want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  if [ "$got" != "$want" ]; then
    echo "completing '$line': offers '$got', not '$want'" >&2
    fail=1
  fi
}

offers 'kelto a' apply
offers 'kelto --v' --version
offers 'kelto apply --pres' --preset
offers 'kelto apply --preset ' natural gentle strong bright
offers 'kelto apply --kernel kelto2' kelto23
offers 'kelto apply --format p' png pam ppm
offers 'kelto apply --out-dir f' folder
offers 'kelto apply --strength ' # a number: nothing to offer
offers 'kelto apply ph' photo.jpg
offers 'kelto maps --prev' --preview
offers 'kelto info --m' --module
offers 'kelto info l' libkx.kelto.so
[ $fail = 0 ] && echo "completion: ok"
exit $fail
