#!/bin/bash
# SPDX-License-Identifier: MIT
# The Debian packages' ELF files are stripped, and each one's debug
# information is in the -dbgsym package beside (a .ddeb), at
# /usr/lib/debug/.build-id/NN/REST.debug of its build ID.
#
# Usage: debug_package_test.sh PACKAGES_DIR
set -uo pipefail
DIR=${1:?usage: debug_package_test.sh PACKAGES_DIR}

fail() {
  echo "debug_package_test: FAILED: $*" >&2
  exit 1
}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavro-dbgsym.XXXXXX") || fail "no temporary folder"
trap 'rm -rf "$WORK"' EXIT
for ddeb in "$DIR"/*-dbgsym_*.ddeb; do
  [ -f "$ddeb" ] || fail "no -dbgsym package in $DIR"
  dpkg-deb -x "$ddeb" "$WORK/debug" || fail "dpkg-deb -x $ddeb"
done
[ -n "$(find "$WORK/debug" -name '*.debug')" ] || fail "the -dbgsym packages hold no debug file"
checked=0
for deb in "$DIR"/*.deb; do
  rm -rf "$WORK/files"
  dpkg-deb -x "$deb" "$WORK/files" || fail "dpkg-deb -x $deb"
  while IFS= read -r elf; do
    name=${elf#"$WORK/files"}
    sections=$(readelf -SW "$elf" | grep -oE '\.z?debug_[a-z_]+' | sort -u | tr '\n' ' ')
    [ -z "$sections" ] || fail "$name in $(basename "$deb") keeps debug sections: $sections"
    case "$elf" in *.a) continue ;; esac
    id=$(readelf -n "$elf" | sed -n 's/^ *Build ID: //p')
    [ -n "$id" ] || fail "$name has no build ID"
    debug=$WORK/debug/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    [ -f "$debug" ] || fail "no debug file of $name (build ID $id) in the -dbgsym packages"
    [ "$(readelf -n "$debug" 2>/dev/null | sed -n 's/^ *Build ID: //p')" = "$id" ] || fail "the debug file of $name has another build ID"
    readelf -SW "$debug" 2>/dev/null | grep -q '\.debug_info' || fail "the debug file of $name has no .debug_info"
    checked=$((checked + 1))
  done < <(find "$WORK/files" -type f | while read -r f; do
    file -b "$f" | grep -qE '^(ELF|current ar archive)' && echo "$f"
  done)
done
[ $checked -gt 0 ] || fail "no ELF file in the packages"
echo "debug_package_test: $checked programs and libraries stripped, each with its debug file in a -dbgsym package"
