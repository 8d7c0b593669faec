# SPDX-License-Identifier: MIT
# Cross build for aarch64-linux-gnu with Debian's cross compiler
# (crossbuild-essential-arm64) and the target's -dev packages installed through
# multiarch into /usr/lib/aarch64-linux-gnu: the compiler searches that folder and
# /usr/include/aarch64-linux-gnu itself, so no sysroot is needed.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# pkg-config reads the target's .pc files only, never the build machine's;
# find_library and find_package look in /usr/lib/aarch64-linux-gnu by the library
# architecture above.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# ctest (and GoogleTest's test discovery) run the target's programs under
# qemu-user when the build machine cannot run them itself. The target's
# loader and libraries come from its multiarch packages (libc6:arm64,
# libstdc++6:arm64 and the libraries of the -dev packages), where the
# loader looks for them; qemu's -L with the cross compiler's own runtime
# hangs the first thread a program starts (qemu 7.2).
find_program(KAVRO_QEMU qemu-aarch64-static qemu-aarch64)
if(KAVRO_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KAVRO_QEMU})
endif()
