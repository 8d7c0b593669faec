# SPDX-License-Identifier: MIT
# What the cross toolchain files share: Debian's cross compiler for
# KAVRO_CROSS_TRIPLE and the target's -dev packages installed through
# multiarch into /usr/lib/TRIPLE, which the compiler searches (with
# /usr/include/TRIPLE) by itself, so no sysroot is needed. Set before
# including: KAVRO_CROSS_TRIPLE, KAVRO_CROSS_PROCESSOR, KAVRO_QEMU_NAME.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KAVRO_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${KAVRO_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${KAVRO_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KAVRO_CROSS_TRIPLE}-g++)

# pkg-config reads the target's .pc files only, never the build machine's;
# find_library and find_package look in /usr/lib/TRIPLE by the library
# architecture above.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KAVRO_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# ctest (and GoogleTest's test discovery) run the target's programs under
# qemu-user when the build machine cannot run them itself. The target's
# loader and libraries come from its multiarch packages (libc6:ARCH,
# libstdc++6:ARCH and the libraries of the -dev packages), where the
# loader looks for them; qemu's -L with the cross compiler's own runtime
# hangs the first thread a program starts (qemu 7.2).
find_program(KAVRO_QEMU qemu-${KAVRO_QEMU_NAME}-static qemu-${KAVRO_QEMU_NAME})
if(KAVRO_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KAVRO_QEMU})
endif()
