#!/bin/bash
# SPDX-License-Identifier: MIT
# The Debian packages as a user gets them: unpacked into an empty root with
# dpkg -x, the README's example program built against them through
# pkg-config (and through the CMake package, from the shared object and from
# libkavroclient.a) and run against the development stack of the
# kavro-dev-stack package; the kavro-device package's program then pings and
# lists. kavro-device depends on the library alone, not on the broker.
#
# Usage: package_install_test.sh --build BUILD_DIR [JOBS]   build them first
#        package_install_test.sh DEB...                    use these
set -uo pipefail
SOURCE=$(cd "$(dirname "$0")/../.." && pwd)

fail() {
  echo "package_install_test: FAILED: $*" >&2
  exit 1
}

if [ "${1:-}" = --build ]; then
  [ -n "${2:-}" ] || fail "usage: $0 --build BUILD_DIR [JOBS] | DEB..."
  mapfile -t debs < <("$SOURCE/cmake/debian/build-packages.sh" "$2" "${3:-4}") || fail "the packages did not build"
else
  debs=("$@")
fi
[ ${#debs[@]} -eq 4 ] || fail "four packages expected, got: ${debs[*]-none}"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavro-package-test.XXXXXX") || fail "no temporary folder"
ROOT=$WORK/root
cleanup() {
  [ -x "$ROOT/usr/bin/kavro-dev-stack" ] && "$ROOT/usr/bin/kavro-dev-stack" -d "$WORK/stack" stop >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir "$ROOT"
for deb in "${debs[@]}"; do
  dpkg -x "$deb" "$ROOT" || fail "dpkg -x $deb"
  name=$(dpkg-deb -f "$deb" Package)
  depends=$(dpkg-deb -f "$deb" Depends)
  grep -qx 'License: MIT' "$ROOT/usr/share/doc/$name/copyright" 2>/dev/null ||
    fail "$name has no copyright file that gives the MIT licence"
  # kavro-device runs on a device: no broker, no openssl program.
  if [ "$name" = kavro-device ] && grep -qE '(^|, )(mosquitto|openssl)( |,|$)' <<<"$depends"; then
    fail "kavro-device depends on more than the library: $depends"
  fi
  if [ "$name" = kavro-dev-stack ] && ! { grep -qE '(^|, )mosquitto( |,|$)' <<<"$depends" &&
    grep -qE '(^|, )openssl( |,|$)' <<<"$depends"; }; then
    fail "kavro-dev-stack does not depend on mosquitto and openssl: $depends"
  fi
done

pc=$(find "$ROOT" -name kavroclient.pc)
[ -n "$pc" ] || fail "no kavroclient.pc in the packages"
PCDIR=$(dirname "$pc")
LIBDIR=$(dirname "$PCDIR")
for file in "$LIBDIR/libkavroclient.so.1" "$LIBDIR/libkavroclient.so" "$ROOT/usr/include/kavro_client.h" \
  "$LIBDIR/cmake/kavroclient/kavroclientConfig.cmake" "$ROOT/usr/bin/kavro-device" \
  "$ROOT/usr/bin/kavro-agent-sim" "$ROOT/usr/bin/kavro-dev-stack" \
  "$ROOT/usr/share/man/man1/kavro-device.1.gz" "$ROOT/usr/share/man/man1/kavro-dev-stack.1.gz" \
  "$ROOT/usr/share/man/man3/KAVRO_NewClient.3.gz" "$LIBDIR/libkavroclient.a"; do
  [ -e "$file" ] || fail "the packages lack ${file#"$ROOT"}"
done

"$SOURCE/tests/package/readme_example.sh" "$SOURCE/README.md" >"$WORK/example.c"
grep -q 'KAVRO_NewClient' "$WORK/example.c" || fail "no example program found in README.md"

# The root's pkg-config files before the system's, which hold the private
# requirements (libmosquitto, json-c, OpenSSL: the -dev package's
# dependencies); the sysroot prefixes the paths.
export PKG_CONFIG_LIBDIR=$PCDIR:$(pkg-config --variable pc_path pkg-config) PKG_CONFIG_PATH= PKG_CONFIG_SYSROOT_DIR=$ROOT
flags=$(pkg-config --cflags --libs kavroclient) || fail "pkg-config does not find kavroclient in the packages"
case "$flags" in *"-I$ROOT/usr/include"*"-L$LIBDIR"*) ;; *) fail "pkg-config gave $flags" ;; esac
# shellcheck disable=SC2086 # the flags are words
cc -std=c99 -pedantic -Wall -Wextra -Werror -o "$WORK/example" "$WORK/example.c" $flags ||
  fail "the README's example does not build against the packages"

export LD_LIBRARY_PATH=$LIBDIR
resolved=$(ldd "$WORK/example" | awk '$1 == "libkavroclient.so.1" { print $3 }')
[ "$resolved" = "$LIBDIR/libkavroclient.so.1" ] || fail "the example loads libkavroclient.so.1 from ${resolved:-nowhere}"

# The same program through the CMake package, with the shared object and
# with the static archive.
mkdir "$WORK/cmake-project"
cp "$WORK/example.c" "$WORK/cmake-project/device.c"
cat >"$WORK/cmake-project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(device C)
find_package(kavroclient 1 REQUIRED)
add_executable(device device.c)
target_link_libraries(device PRIVATE kavroclient::kavroclient)
add_executable(static-device device.c)
target_link_libraries(static-device PRIVATE kavroclient::kavroclient_static)
CMAKE
cmake -S "$WORK/cmake-project" -B "$WORK/cmake-build" -DCMAKE_PREFIX_PATH="$ROOT/usr" >"$WORK/cmake.log" 2>&1 &&
  cmake --build "$WORK/cmake-build" >>"$WORK/cmake.log" 2>&1 || {
  cat "$WORK/cmake.log" >&2
  fail "the README's example does not build through find_package(kavroclient)"
}

# The packaged stack finds the packaged simulator beside itself.
"$ROOT/usr/bin/kavro-dev-stack" -d "$WORK/stack" start --owner $$ >"$WORK/stack.out" 2>&1 || {
  cat "$WORK/stack.out" >&2
  fail "kavro-dev-stack start"
}
CONFIG=$WORK/stack/device/kavro.conf
timeout 60 "$WORK/example" "$CONFIG" >"$WORK/example.out" 2>&1 || {
  cat "$WORK/example.out" >&2
  fail "the README's example did not run through"
}
grep -q '^"Boiler" is sensor ' "$WORK/example.out" || fail "the example printed: $(cat "$WORK/example.out")"
timeout 60 "$WORK/cmake-build/device" "$CONFIG" >"$WORK/cmake-example.out" 2>&1 ||
  fail "the example built through CMake did not run: $(cat "$WORK/cmake-example.out")"
# The static one, with the loader's path emptied: it needs no libkavroclient.so.
LD_LIBRARY_PATH= timeout 60 "$WORK/cmake-build/static-device" "$CONFIG" >"$WORK/static-example.out" 2>&1 ||
  fail "the example linked with libkavroclient.a did not run: $(cat "$WORK/static-example.out")"

"$ROOT/usr/bin/kavro-device" -c "$CONFIG" --json ping >"$WORK/ping.out" 2>&1 || fail "kavro-device ping: $(cat "$WORK/ping.out")"
grep -q '"ok":true' "$WORK/ping.out" || fail "kavro-device ping printed $(cat "$WORK/ping.out")"
"$ROOT/usr/bin/kavro-device" -c "$CONFIG" list >"$WORK/list.out" 2>&1 || fail "kavro-device list: $(cat "$WORK/list.out")"
# One "Boiler" for each run of the example: pkg-config, CMake, static.
[ "$(grep -c '"Boiler"' "$WORK/list.out")" -eq 3 ] || fail "kavro-device list printed $(cat "$WORK/list.out")"

"$ROOT/usr/bin/kavro-dev-stack" -d "$WORK/stack" stop >"$WORK/stop.out" 2>&1 || fail "kavro-dev-stack stop: $(cat "$WORK/stop.out")"
echo "package_install_test: the four packages install, the README's example builds and runs against them"
