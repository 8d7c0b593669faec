#!/bin/sh
# SPDX-License-Identifier: MIT
# Links the library's objects into the one relocatable object of
# libkavroclient.a, whose only global definitions are the interface's names
# (the nodes of MAP other than KAVRO_INTERNAL_1) and the weak definitions of
# C++ templates and inline functions, which merge with a program's own
# copies. Everything else is made local: the hidden names, and the named
# internal functions that the shared object exports beside the interface
# (sha256, LogMessage, LoadConfig ...), so that a program of its own with
# such a name links against the archive.
#
# Usage: static_object.sh CXX NM OBJCOPY MAP OUTPUT OBJECT...
set -eu
cxx=$1 nm=$2 objcopy=$3 map=$4 out=$5
shift 5
# "NAME NODE" for every name of the map.
names=$(sed 's|/\*.*\*/||' "$map" | awk '/^[A-Za-z_][A-Za-z0-9_.]*[[:space:]]*\{/ { node = $1; next }
  /^\}/ { node = ""; next } /local:/ { node = "" }
  node != "" && /^[[:space:]]*[A-Za-z_][A-Za-z0-9_]*;/ { gsub(/[[:space:];]/, ""); print $0, node }')
echo "$names" | awk '$2 != "KAVRO_INTERNAL_1" { print $1 }' | sort >"$out.public"
# An archive has no versions: each internal name's default version
# (NAME@@KAVRO_INTERNAL_1, src/core/export.h) becomes the plain name again,
# so that the other objects' calls of it bind to it in the link below, and
# its 1.0.0 alias goes.
echo "$names" | awk '$2 == "KAVRO_INTERNAL_1" { print $1 "@@KAVRO_INTERNAL_1 " $1 }' >"$out.rename"
echo "$names" | awk '$2 == "KAVRO_INTERNAL_1" { print $1 "@KAVRO_1" }' >"$out.drop"
rm -rf "$out.objects"
mkdir "$out.objects"
i=0
for object in "$@"; do
  i=$((i + 1))
  "$objcopy" --redefine-syms="$out.rename" --strip-symbols="$out.drop" "$object" "$out.objects/$i.o"
done
"$cxx" -r -nostdlib -o "$out.all" "$out.objects"/*.o
# Strong global definitions (not W, V: weak; not U: a reference) that are not
# the interface's.
"$nm" -g --defined-only "$out.all" | awk 'NF == 3 && $2 ~ /^[A-Z]$/ && $2 !~ /^[WVU]$/ { print $3 }' | sort -u |
  comm -23 - "$out.public" >"$out.internal"
"$objcopy" --localize-hidden --localize-symbols="$out.internal" "$out.all" "$out"
rm -rf "$out.all" "$out.public" "$out.internal" "$out.rename" "$out.drop" "$out.objects"
