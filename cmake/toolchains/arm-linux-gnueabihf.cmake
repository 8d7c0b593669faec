# SPDX-License-Identifier: MIT
# Cross build for arm-linux-gnueabihf (Debian's armhf) with crossbuild-essential-armhf and
# the target's -dev packages through multiarch (./run cross armhf installs them):
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(KAVRO_CROSS_TRIPLE arm-linux-gnueabihf)
set(KAVRO_CROSS_PROCESSOR armv7l)
set(KAVRO_QEMU_NAME arm)
# GCC's note that the passing of some standard-library types changed in
# GCC 7.1 concerns only code mixed with objects of older compilers; no
# interface of ours passes them.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
