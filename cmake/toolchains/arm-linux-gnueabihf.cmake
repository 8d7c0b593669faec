# SPDX-License-Identifier: MIT
# Cross build for arm-linux-gnueabihf with Debian's cross compiler
# (crossbuild-essential-armhf) and the target's -dev packages installed through
# multiarch into /usr/lib/arm-linux-gnueabihf: the compiler searches that folder and
# /usr/include/arm-linux-gnueabihf itself, so no sysroot is needed.
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# pkg-config reads the target's .pc files only, never the build machine's;
# find_library and find_package look in /usr/lib/arm-linux-gnueabihf by the library
# architecture above.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# ctest (and GoogleTest's test discovery) run the target's programs under
# qemu-user when the build machine cannot run them itself. The target's
# loader and libraries come from its multiarch packages (libc6:armhf,
# libstdc++6:armhf and the libraries of the -dev packages), where the
# loader looks for them; qemu's -L with the cross compiler's own runtime
# hangs the first thread a program starts (qemu 7.2).
find_program(KAVRO_QEMU qemu-arm-static qemu-arm)
if(KAVRO_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KAVRO_QEMU})
endif()
