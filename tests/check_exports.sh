#!/usr/bin/env bash
# Usage: check_exports.sh LIBRARY NAMES_FILE
# Every name of NAMES_FILE (one a line, '#' starts a comment) must be a defined
# dynamic symbol of LIBRARY, and no C++ (mangled) name may be exported.
set -u
lib=$1
names=$2
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}')
status=0
while read -r name; do
  name=${name%%#*}
  name=$(echo "$name" | tr -d '[:space:]')
  [ -z "$name" ] && continue
  if ! grep -qx -- "$name" <<<"$symbols"; then
    echo "not exported: $name"
    status=1
  fi
done <"$names"
mangled=$(grep '^_Z' <<<"$symbols")
if [ -n "$mangled" ]; then
  echo "C++ names exported:"
  echo "$mangled"
  status=1
fi
[ $status -eq 0 ] && echo "all named symbols exported, no C++ names"
exit $status
