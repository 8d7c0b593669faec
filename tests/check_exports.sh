#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Usage: check_exports.sh LIBRARY NAMES_FILE MAP_FILE
# NAMES_FILE lists names under "[NODE]" lines ('#' starts a comment). Every
# name must be a defined dynamic symbol of LIBRARY whose default version is
# its node; every name of KAVRO_INTERNAL_1 must also be defined under KAVRO_1
# (not as the default), which programs linked against 1.0.0 ask for; the
# library must export nothing else (no C++ name in particular); and the
# linker script MAP_FILE must put the same names in the same nodes.
set -u
lib=$1
names=$2
map=$3
status=0

# "NAME NODE" lines, sorted.
wanted=$(sed 's/#.*//' "$names" | tr -d '[:blank:]' | awk '/^\[.*\]$/ { node = substr($0, 2, length($0) - 2); next }
  NF { if (node == "") { print "outside any [NODE]: " $0 > "/dev/stderr"; exit 1 } print $0, node }' | sort) ||
  exit 1
listed=$(sed 's|/\*.*\*/||' "$map" | awk '/^[A-Za-z_][A-Za-z0-9_.]*[[:space:]]*\{/ { node = $1; next }
  /^\}/ { node = ""; next } /local:/ { node = "" }
  node != "" && /^[[:space:]]*[A-Za-z_][A-Za-z0-9_]*;/ { gsub(/[[:space:];]/, ""); print $0, node }' | sort)
if [ "$wanted" != "$listed" ]; then
  echo "the export script and $names differ (< names file, > export script):"
  diff <(echo "$wanted") <(echo "$listed") | grep '^[<>]'
  status=1
fi

# nm shows name@@NODE for the default version, name@NODE for another; each
# node itself is an A symbol.
symbols=$(nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}' | sort)
expected=$(awk '{ print $1 "@@" $2 } $2 == "KAVRO_INTERNAL_1" { print $1 "@KAVRO_1" }' <<<"$wanted" | sort)
missing=$(comm -23 <(echo "$expected") <(echo "$symbols"))
if [ -n "$missing" ]; then
  echo "not exported so (name@@default, name@other version):"
  echo "$missing"
  status=1
fi
extra=$(comm -13 <(echo "$expected") <(echo "$symbols"))
if [ -n "$extra" ]; then
  echo "exported but not listed:"
  echo "$extra"
  status=1
fi
[ $status -eq 0 ] && echo "every listed name exported under its node (and the internal ones under KAVRO_1), nothing else"
exit $status
