#!/bin/bash
# SPDX-License-Identifier: MIT
# The Debian packages of another architecture (arm64, armhf), unpacked into an
# empty root: each holds programs of that architecture, kavro-device depends
# on the library alone, and the packaged kavro-device, with the packaged
# library, runs under qemu-user against this machine's development stack.
#
# Usage: package_contents_test.sh ARCH EMULATOR SIMULATOR DEB...
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "package_contents_test: FAILED: $*" >&2
  exit 1
}
[ $# -ge 4 ] || fail "usage: $0 ARCH EMULATOR SIMULATOR DEB..."
ARCH=$1
EMULATOR=$2
SIM=$3
shift 3
[ $# -eq 4 ] || fail "four packages expected, got: $*"
case "$ARCH" in
  arm64) machine="ARM aarch64" triple=aarch64-linux-gnu ;;
  armhf) machine="ARM, EABI5" triple=arm-linux-gnueabihf ;;
  *) fail "unknown architecture $ARCH" ;;
esac

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavro-contents-test.XXXXXX") || fail "no temporary folder"
trap 'rm -rf "$WORK"' EXIT
ROOT=$WORK/root
mkdir "$ROOT"
for deb in "$@"; do
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$ARCH" ] || fail "$deb is not for $ARCH"
  dpkg -x "$deb" "$ROOT" || fail "dpkg -x $deb"
  if [ "$(dpkg-deb -f "$deb" Package)" = kavro-device ] &&
    grep -qE '(^|, )(mosquitto|openssl)( |,|$)' <<<"$(dpkg-deb -f "$deb" Depends)"; then
    fail "kavro-device depends on more than the library: $(dpkg-deb -f "$deb" Depends)"
  fi
done
LIBDIR=$ROOT/usr/lib/$triple
for file in "$LIBDIR/libkavroclient.so.1" "$LIBDIR/libkavroclient.a" "$ROOT/usr/bin/kavro-device" \
  "$ROOT/usr/bin/kavro-agent-sim"; do
  [ -e "$file" ] || fail "the packages lack ${file#"$ROOT"}"
done
for file in "$LIBDIR/libkavroclient.so.1" "$ROOT/usr/bin/kavro-device" "$ROOT/usr/bin/kavro-agent-sim"; do
  file -bL "$file" | grep -q "$machine" || fail "${file#"$ROOT"} is not for $ARCH: $(file -bL "$file")"
done

# qemu-user hands the environment to the program: the packaged library first.
"$HERE/emulated_device_test.sh" "env LD_LIBRARY_PATH=$LIBDIR $EMULATOR" "$ROOT/usr/bin/kavro-device" "$SIM" ||
  fail "the packaged kavro-device did not run under $EMULATOR"
echo "package_contents_test: the four $ARCH packages hold $ARCH programs; the packaged kavro-device ran under qemu-user"
