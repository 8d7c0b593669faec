#!/bin/bash
# SPDX-License-Identifier: MIT
# Builds the four Debian packages in BUILD_DIR/packages: a release build for
# the prefix /usr with Debian's hardening flags, then cpack. ARCH (arm64 or
# armhf) cross-builds them with the toolchain file of cmake/toolchains; the
# target's -dev packages must be installed (./run cross ARCH does that).
#
# Usage: cmake/debian/build-packages.sh BUILD_DIR [JOBS] [ARCH]
# Prints the paths of the packages.
set -euo pipefail
SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:?usage: build-packages.sh BUILD_DIR [JOBS] [ARCH]}
JOBS=${2:-$(nproc 2>/dev/null || echo 2)}
ARCH=${3:-$(dpkg --print-architecture)}
mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)

cross=()
if [ "$ARCH" != "$(dpkg --print-architecture)" ]; then
  case "$ARCH" in
    arm64) triple=aarch64-linux-gnu ;;
    armhf) triple=arm-linux-gnueabihf ;;
    *)
      echo "build-packages.sh: no toolchain file for the architecture $ARCH" >&2
      exit 2
      ;;
  esac
  # GNUInstallDirs picks Debian's multiarch library folder only for the
  # build machine's own architecture.
  cross=("-DCMAKE_TOOLCHAIN_FILE=$SOURCE/cmake/toolchains/$triple.cmake" "-DCMAKE_INSTALL_LIBDIR=lib/$triple")
  # dpkg-buildflags and dpkg-shlibdeps (run by cpack) work for the target.
  export DEB_HOST_ARCH=$ARCH
  eval "$(dpkg-architecture -a "$ARCH" -s 2>/dev/null)"
fi

# The flags Debian builds its packages with (fortify, stack protector,
# relro, now).
# Given on the command line: CMake takes them from the environment only when
# it first configures a folder, and reads no CPPFLAGS (_FORTIFY_SOURCE).
flags=()
if command -v dpkg-buildflags >/dev/null; then
  eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
  flags=("-DCMAKE_C_FLAGS=$CPPFLAGS $CFLAGS" "-DCMAKE_CXX_FLAGS=$CPPFLAGS $CXXFLAGS"
         "-DCMAKE_EXE_LINKER_FLAGS=$LDFLAGS" "-DCMAKE_SHARED_LINKER_FLAGS=$LDFLAGS")
fi
# The reference documentation and the manual pages go with the package that
# installs them; libkavroclient.a goes with them.
cmake -S "$SOURCE" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_INSTALL_DOCDIR=share/doc/libkavroclient-dev -DKAVRO_BUILD_TESTS=OFF -DKAVRO_BUILD_STATIC=ON -DKAVRO_DEBIAN_PACKAGE_FILES=ON \
  "${cross[@]}" "${flags[@]}" >"$BUILD/configure.log" 2>&1 || {
  cat "$BUILD/configure.log" >&2
  exit 1
}
cmake --build "$BUILD" -j "$JOBS" >"$BUILD/build.log" 2>&1 || {
  tail -n 40 "$BUILD/build.log" >&2
  exit 1
}
# The reference documentation installs into the dev package once built.
if cmake --build "$BUILD" --target help 2>/dev/null | grep -q '^docs:'; then
  cmake --build "$BUILD" --target docs >"$BUILD/docs.log" 2>&1 || {
    tail -n 40 "$BUILD/docs.log" >&2
    exit 1
  }
fi
rm -rf "$BUILD/packages"
(cd "$BUILD" && cpack -G DEB) >"$BUILD/cpack.log" 2>&1 || {
  cat "$BUILD/cpack.log" >&2
  exit 1
}
# CPack gives the library's package a postinst and a postrm that call
# ldconfig, which its trigger does already (lintian:
# maintscript-calls-ldconfig): the package goes without them.
for deb in "$BUILD"/packages/libkavroclient[0-9]*_*.deb; do
  rm -rf "$BUILD/repack"
  dpkg-deb -R "$deb" "$BUILD/repack"
  rm -f "$BUILD/repack/DEBIAN/postinst" "$BUILD/repack/DEBIAN/postrm"
  dpkg-deb --root-owner-group -Zxz -b "$BUILD/repack" "$deb" >/dev/null
  rm -rf "$BUILD/repack"
done
ls "$BUILD"/packages/*.deb
