#!/bin/bash
# SPDX-License-Identifier: MIT
# A build installed to a prefix outside the system's folders, as a device
# image or /opt takes it: the installed kavro-device finds the library through
# its rpath ($ORIGIN/../lib) with no help from the loader's settings, and the
# static archive, when built, links the README's example through pkg-config
# --static and through the CMake package (a C-only project), exporting only
# the names that the shared object exports.
#
# Usage: install_prefix_test.sh BUILD_DIR EXPORTED_NAMES
set -uo pipefail
SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:?usage: install_prefix_test.sh BUILD_DIR EXPORTED_NAMES}
NAMES=${2:?usage: install_prefix_test.sh BUILD_DIR EXPORTED_NAMES}

fail() {
  echo "install_prefix_test: FAILED: $*" >&2
  exit 1
}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavro-prefix-test.XXXXXX") || fail "no temporary folder"
trap 'rm -rf "$WORK"' EXIT
PREFIX=$WORK/opt/kavro
cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log" 2>&1 || {
  cat "$WORK/install.log" >&2
  fail "cmake --install"
}

if [ -e "$PREFIX/bin/kavro-device" ]; then
  out=$(env -u LD_LIBRARY_PATH "$PREFIX/bin/kavro-device" --version 2>&1) ||
    fail "the installed kavro-device does not start: $out"
  runpath=$(readelf -d "$PREFIX/bin/kavro-device" | grep -E 'RUNPATH|RPATH')
  case "$runpath" in *"$BUILD"*) fail "the installed kavro-device still names the build folder: $runpath" ;; esac
fi

archive=$(find "$PREFIX" -name libkavroclient.a)
if [ -z "$archive" ]; then
  echo "install_prefix_test: kavro-device starts from $PREFIX (no static archive in this build)"
  exit 0
fi

# The archive's defined global names are those of the interface (every node
# of the names file but KAVRO_INTERNAL_1, whose names the shared object
# exports beside it); weak ones (C++ templates and inline functions of the
# standard library) merge with a program's own copies.
wanted=$(sed 's/#.*//' "$NAMES" | tr -d '[:blank:]' |
  awk '/^\[.*\]$/ { node = $0; next } NF && node != "[KAVRO_INTERNAL_1]"' | sort -u)
globals=$(nm -g --defined-only "$archive" | awk 'NF == 3 && $2 ~ /^[A-Z]$/ && $2 !~ /^[VWU]$/ { print $3 }' | sort -u)
extra=$(comm -13 <(echo "$wanted") <(echo "$globals"))
[ -z "$extra" ] || fail "libkavroclient.a defines names beside the interface: $(echo $extra | head -c 400)"
missing=$(comm -23 <(echo "$wanted") <(echo "$globals"))
[ -z "$missing" ] || fail "libkavroclient.a lacks exported names: $missing"

"$SOURCE/tests/package/readme_example.sh" "$SOURCE/README.md" >"$WORK/example.c"
grep -q KAVRO_NewClient "$WORK/example.c" || fail "no example program found in README.md"

# pkg-config --static: the private requirements come along; -l: picks the
# archive beside the shared object. The .pc records the configured prefix.
pc_dir=$(dirname "$(find "$PREFIX" -name kavroclient.pc)")
flags=$(PKG_CONFIG_PATH=$pc_dir pkg-config --define-variable=prefix="$PREFIX" --static --cflags --libs kavroclient) ||
  fail "pkg-config --static kavroclient"
flags=${flags//-lkavroclient/-l:libkavroclient.a}
# shellcheck disable=SC2086 # the flags are words
cc -std=c99 -pedantic -Wall -Wextra -Werror -o "$WORK/example" "$WORK/example.c" $flags \
  >"$WORK/cc.log" 2>&1 || {
  cat "$WORK/cc.log" >&2
  fail "the README's example does not link against libkavroclient.a with pkg-config --static ($flags)"
}
if ldd "$WORK/example" | grep -q libkavroclient; then
  fail "the statically linked example still loads libkavroclient.so"
fi

mkdir "$WORK/project"
cp "$WORK/example.c" "$WORK/project/device.c"
cat >"$WORK/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(device C)
find_package(kavroclient 1 REQUIRED)
add_executable(device device.c)
target_link_libraries(device PRIVATE kavroclient::kavroclient_static)
CMAKE
{ cmake -S "$WORK/project" -B "$WORK/project-build" -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX" &&
  cmake --build "$WORK/project-build"; } >"$WORK/cmake.log" 2>&1 || {
  cat "$WORK/cmake.log" >&2
  fail "the README's example does not link against kavroclient::kavroclient_static"
}
if ldd "$WORK/project-build/device" | grep -q libkavroclient; then
  fail "the example linked with kavroclient::kavroclient_static still loads libkavroclient.so"
fi
echo "install_prefix_test: kavro-device starts from $PREFIX; libkavroclient.a links through pkg-config and CMake"
