#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Usage: check_exports.sh LIBRARY NAMES_FILE MAP_FILE
# Every name of NAMES_FILE (one a line, '#' starts a comment) must be a defined
# dynamic symbol of LIBRARY under the version KAVRO_1, the library must export
# nothing else (no C++ name in particular), and the linker script MAP_FILE must
# list exactly the names of NAMES_FILE.
set -u
lib=$1
names=$2
map=$3
status=0

wanted=$(sed 's/#.*//' "$names" | tr -d '[:blank:]' | grep -v '^$' | sort)
listed=$(sed -n '/global:/,/local:/p' "$map" | sed 's|/\*.*\*/||' | grep -oE '^[[:space:]]*[A-Za-z_][A-Za-z0-9_]*;' |
         tr -d ' ;' | sort)
if [ "$wanted" != "$listed" ]; then
  echo "the export script and $names differ:"
  diff <(echo "$wanted") <(echo "$listed") | grep '^[<>]'
  status=1
fi

# nm shows a versioned name as name@@KAVRO_1; the version itself is an A symbol.
symbols=$(nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}')
exported=$(sed 's/@.*//' <<<"$symbols" | sort)
while read -r name; do
  if ! grep -qx -- "$name@@KAVRO_1" <<<"$symbols"; then
    echo "not exported under KAVRO_1: $name"
    status=1
  fi
done <<<"$wanted"
extra=$(comm -13 <(echo "$wanted") <(echo "$exported"))
if [ -n "$extra" ]; then
  echo "exported but not listed:"
  echo "$extra"
  status=1
fi
[ $status -eq 0 ] && echo "all named symbols exported under KAVRO_1, nothing else"
exit $status
