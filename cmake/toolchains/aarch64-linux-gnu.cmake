# SPDX-License-Identifier: MIT
# Cross build for aarch64-linux-gnu (Debian's arm64) with crossbuild-essential-arm64 and
# the target's -dev packages through multiarch (./run cross arm64 installs them):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(KAVRO_CROSS_TRIPLE aarch64-linux-gnu)
set(KAVRO_CROSS_PROCESSOR aarch64)
set(KAVRO_QEMU_NAME aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
