#!/bin/bash
# SPDX-License-Identifier: MIT
# A program linked against libkavroclient.so.1 of 1.0.0, which exported every
# name under KAVRO_1, still loads this library and binds every one of those
# names at start (LD_BIND_NOW), the internal ones that moved to
# KAVRO_INTERNAL_1 included, and a call through an old reference runs the
# library's function. The 1.0.0 library is stood in for by a stub with its
# soname and version script.
#
# Usage: built_against_1_0_test.sh LIBRARY DEBIAN_SYMBOLS
set -uo pipefail
LIB=${1:?usage: built_against_1_0_test.sh LIBRARY DEBIAN_SYMBOLS}
SYMBOLS=${2:?usage: built_against_1_0_test.sh LIBRARY DEBIAN_SYMBOLS}

fail() {
  echo "built_against_1_0_test: FAILED: $*" >&2
  exit 1
}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavro-1.0-binary.XXXXXX") || fail "no temporary folder"
trap 'rm -rf "$WORK"' EXIT

# What 1.0.0 exported: the symbols file's NAME@KAVRO_1 lines of version 1.0.0.
old=$(awk '$1 ~ /@KAVRO_1$/ && $2 == "1.0.0" { sub(/@KAVRO_1$/, "", $1); if ($1 != "KAVRO_1") print $1 }' "$SYMBOLS" |
  sort)
[ "$(wc -l <<<"$old")" -gt 100 ] || fail "too few 1.0.0 names in $SYMBOLS: $(wc -l <<<"$old")"
for name in sha256 LogMessage LoadConfig StrnDup MessageCallback KAVRO_Connect; do
  grep -qx "$name" <<<"$old" || fail "$SYMBOLS has no $name@KAVRO_1 of 1.0.0"
done

{
  echo 'KAVRO_1 {'
  echo '  global:'
  sed 's/.*/    &;/' <<<"$old"
  echo '  local:'
  echo '    *;'
  echo '};'
} >"$WORK/1.0.map"
# Each name as a function of no arguments: the loader binds by name and
# version only.
sed 's/.*/void &(void) {}/' <<<"$old" >"$WORK/stub.c"
mkdir "$WORK/old"
cc -shared -fPIC -o "$WORK/old/libkavroclient.so.1" -Wl,-soname,libkavroclient.so.1 \
  -Wl,--version-script="$WORK/1.0.map" "$WORK/stub.c" || fail "the stub of 1.0.0 does not build"

{
  echo '#include <stddef.h>'
  echo '#include <stdio.h>'
  echo '#include <string.h>'
  sed 's/.*/extern void &(void);/' <<<"$old"
  echo 'static void (*const names[])(void) = {'
  sed 's/.*/  &,/' <<<"$old"
  echo '};'
  cat <<'C'
typedef char* (*StrnDupFunction)(const char*, size_t);
int main(void) {
  /* StrnDup by its 1.0.0 reference, StrnDup@KAVRO_1. */
  StrnDupFunction strn_dup = (StrnDupFunction)(void*)StrnDup;
  char* copy;
  size_t i;
  for (i = 0; i < sizeof names / sizeof names[0]; i++) {
    if (names[i] == NULL) return 2;
  }
  copy = strn_dup("abcdef", 3);
  if (copy == NULL || strcmp(copy, "abc") != 0) {
    printf("StrnDup@KAVRO_1 gave %s\n", copy ? copy : "NULL");
    return 1;
  }
  return 0;
}
C
} >"$WORK/program.c"
cc -w -o "$WORK/program" "$WORK/program.c" -L"$WORK/old" -l:libkavroclient.so.1 || fail "the 1.0.0 program does not build"
needed=$(readelf -V "$WORK/program" | grep -c 'Name: KAVRO_1 ')
[ "$needed" -ge 1 ] || fail "the program does not ask for KAVRO_1"

out=$(LD_BIND_NOW=1 LD_LIBRARY_PATH=$(dirname "$LIB") "$WORK/program" 2>&1) ||
  fail "a program linked against 1.0.0 does not run with this library: $out"
echo "built_against_1_0_test: a program of 1.0.0 binds its $(wc -l <<<"$old") names and runs"
