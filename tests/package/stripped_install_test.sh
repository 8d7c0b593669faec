#!/bin/bash
# SPDX-License-Identifier: MIT
# What an image takes: `cmake --install --strip` leaves no debug section in
# the shared object, the archive or a program, and `--component debug`
# installs the shared object's debug information apart, under the name that
# debuggers derive from the library's build ID, with the same build ID.
#
# Usage: stripped_install_test.sh BUILD_DIR
set -uo pipefail
BUILD=${1:?usage: stripped_install_test.sh BUILD_DIR}

fail() {
  echo "stripped_install_test: FAILED: $*" >&2
  exit 1
}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavro-stripped.XXXXXX") || fail "no temporary folder"
trap 'rm -rf "$WORK"' EXIT
{ cmake --install "$BUILD" --prefix "$WORK/image" --strip &&
  cmake --install "$BUILD" --prefix "$WORK/debug" --component debug; } >"$WORK/install.log" 2>&1 || {
  cat "$WORK/install.log" >&2
  fail "cmake --install"
}

build_id() { readelf -n "$1" | sed -n 's/^ *Build ID: //p'; }

library=$(find "$WORK/image" -name 'libkavroclient.so.*.*' -type f)
[ -n "$library" ] || fail "no shared object in the stripped install"
elves=("$library")
while IFS= read -r f; do elves+=("$f"); done < <(find "$WORK/image" -type f \( -name '*.a' -o -perm -u+x \) |
  while read -r f; do file -b "$f" | grep -qE '^(ELF|current ar archive)' && echo "$f"; done)
for elf in "${elves[@]}"; do
  sections=$(readelf -SW "$elf" 2>/dev/null | grep -oE '\.(z?debug_[a-z_]+)' | sort -u | tr '\n' ' ')
  [ -z "$sections" ] || fail "$(basename "$elf") keeps debug sections after --strip: $sections"
done

id=$(build_id "$library")
[ -n "$id" ] || fail "the installed library has no build ID"
debug=$WORK/debug/lib/debug/.build-id/${id:0:2}/${id:2}.debug
[ -f "$debug" ] || fail "no debug file at lib/debug/.build-id/${id:0:2}/${id:2}.debug; the debug install holds: $(
  cd "$WORK/debug" && find . -type f)"
[ "$(build_id "$debug")" = "$id" ] || fail "the debug file's build ID $(build_id "$debug") is not the library's $id"
if grep -q 'CMAKE_BUILD_TYPE:STRING=\(RelWithDebInfo\|Debug\)' "$BUILD/CMakeCache.txt"; then
  readelf -SW "$debug" | grep -q '\.debug_info' || fail "the debug file of a build with debug information has none"
fi
echo "stripped_install_test: ${#elves[@]} files installed without debug sections; the debug file matches build ID $id"
