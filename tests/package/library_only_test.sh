#!/bin/bash
# SPDX-License-Identifier: MIT
# What a device image takes: a build of the library alone as the static
# archive (-DKAVRO_BUILD_SHARED=OFF -DKAVRO_BUILD_STATIC=ON, without tests,
# tools or examples) installs the archive, the header, the pkg-config file,
# the CMake package and the licence, and nothing else; the README's example
# links through find_package(kavroclient) and kavroclient::kavroclient.
#
# Usage: library_only_test.sh BUILD_DIR
set -uo pipefail
SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:?usage: library_only_test.sh BUILD_DIR}

fail() {
  echo "library_only_test: FAILED: $*" >&2
  exit 1
}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavro-library-only.XXXXXX") || fail "no temporary folder"
trap 'rm -rf "$WORK"' EXIT
PREFIX=$WORK/image
{ cmake -S "$SOURCE" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DKAVRO_BUILD_SHARED=OFF -DKAVRO_BUILD_STATIC=ON -DKAVRO_BUILD_TESTS=OFF -DKAVRO_BUILD_TOOLS=OFF \
    -DKAVRO_BUILD_EXAMPLES=OFF &&
  cmake --build "$BUILD" && cmake --install "$BUILD"; } >"$WORK/build.log" 2>&1 || {
  tail -n 40 "$WORK/build.log" >&2
  fail "the library-only build"
}
# The manual pages come along when Doxygen is there (optional for the image).
installed=$(cd "$PREFIX" && find . -type f -not -path './share/man/*' | sed 's|^\./||' | sort | tr '\n' ' ')
libdir=$(cd "$PREFIX" && dirname "$(find . -name libkavroclient.a | sed 's|^\./||')")
expected="include/kavro_client.h $libdir/cmake/kavroclient/kavroclientConfig.cmake"
expected+=" $libdir/cmake/kavroclient/kavroclientConfigVersion.cmake"
expected+=" $libdir/cmake/kavroclient/kavroclientTargets-release.cmake $libdir/cmake/kavroclient/kavroclientTargets.cmake"
expected+=" $libdir/libkavroclient.a $libdir/pkgconfig/kavroclient.pc share/doc/kavroclient/LICENSE "
[ "$installed" = "$expected" ] || fail "the library-only image holds: $installed (expected: $expected)"

"$SOURCE/tests/package/readme_example.sh" "$SOURCE/README.md" >"$WORK/device.c"
cat >"$WORK/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(device C)
find_package(kavroclient 1 REQUIRED)
add_executable(device device.c)
target_link_libraries(device PRIVATE kavroclient::kavroclient)
CMAKE
{ cmake -S "$WORK" -B "$WORK/build" -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX" && cmake --build "$WORK/build"; } \
  >"$WORK/device.log" 2>&1 || {
  cat "$WORK/device.log" >&2
  fail "the README's example does not link against the image's kavroclient::kavroclient"
}
if ldd "$WORK/build/device" | grep -q libkavroclient; then
  fail "the example loads a libkavroclient.so that the image does not have"
fi
echo "library_only_test: the static library alone installs and links"
