#!/bin/sh
# doxygen's input filter (docs/Doxyfile): the headers' plain comments as
# documentation comments. A comment line before a declaration becomes ///,
# one after a member or an enumerator on its line ///<, and a C comment
# /** ... */; <word> in a comment is text, not a tag.
exec sed -e '/^[ ]*\(\/\/\|\/\*\|\*\)\|[;,{][ ]*\(\/\/\|\/\*\)/ s|<\([A-Za-z_. ]*\)>|\\<\1\\>|g' \
  -e 's|^\([ ]*\)// |\1/// |' -e 's|^\([ ]*\)//$|\1///|' \
  -e 's|\([;,{]\)\([ ]*\)// |\1\2///< |' -e 's|^\([ ]*\)/\* |\1/** |' \
  -e 's|\([;,]\)\([ ]*\)/\* \(.*\) \*/$|\1\2/**< \3 */|' "$1"
