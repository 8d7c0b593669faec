# SPDX-License-Identifier: MIT
# Debian packages, one per install component (./run package [ARCH] builds
# them with cmake/debian/build-packages.sh in a tree configured for /usr):
#   libkavroclient1     lib       the shared object
#   libkavroclient-dev  dev       the header, libkavroclient.a, the pkg-config
#                                 file, the CMake package, the manual pages of
#                                 section 3 and the HTML reference
#   kavro-device        device    the command-line device: the library alone
#   kavro-dev-stack     devstack  kavro-agent-sim, kavro-dev-stack and what the
#                                 simulator serves: mosquitto and openssl
set(KAVRO_DEB_LIB libkavroclient${PROJECT_VERSION_MAJOR})
set(KAVRO_DEB_DEV libkavroclient-dev)
set(KAVRO_DEB_DEVICE kavro-device)
set(KAVRO_DEB_DEVSTACK kavro-dev-stack)
set(KAVRO_DEB_MAINTAINER_EMAIL "dev@kavro.example.org" CACHE STRING
  "The address of the Maintainer of the Debian packages and of their changelog entry")
set(KAVRO_DEB_MAINTAINER "libkavroclient developers <${KAVRO_DEB_MAINTAINER_EMAIL}>")

# The packages' architecture: the target's in a cross build.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE STREQUAL "aarch64-linux-gnu")
  set(KAVRO_DEB_ARCH_DEFAULT arm64)
elseif(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
  set(KAVRO_DEB_ARCH_DEFAULT armhf)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE KAVRO_DEB_ARCH_DEFAULT
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(KAVRO_DEB_ARCH "${KAVRO_DEB_ARCH_DEFAULT}" CACHE STRING "The Debian architecture of the packages")

if(TARGET kavro-agent-sim)
  install(TARGETS kavro-agent-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT devstack)
endif()
if(KAVRO_BUILD_TOOLS)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/kavro-dev-stack/kavro-dev-stack
    DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT devstack)
endif()

# Manual pages and changelogs go compressed (gzip -9n: no name, no time, so
# that two builds give the same bytes).
set(KAVRO_DEB_DIR ${PROJECT_BINARY_DIR}/debian)
set(KAVRO_MAN_PAGES)
if(KAVRO_BUILD_TOOLS)
  set(KAVRO_MAN_PAGES
    device:${PROJECT_SOURCE_DIR}/tools/kavro-device/kavro-device.1
    devstack:${PROJECT_SOURCE_DIR}/tools/kavro-dev-stack/kavro-dev-stack.1
    devstack:${PROJECT_SOURCE_DIR}/tools/kavro-dev-stack/kavro-agent-sim.1)
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${KAVRO_DEB_DIR}/changelog @ONLY)
set(KAVRO_COMPRESSED ${KAVRO_DEB_DIR}/changelog.gz)
add_custom_command(OUTPUT ${KAVRO_DEB_DIR}/changelog.gz
  COMMAND gzip -9n -c ${KAVRO_DEB_DIR}/changelog > ${KAVRO_DEB_DIR}/changelog.gz
  DEPENDS ${KAVRO_DEB_DIR}/changelog)
foreach(entry ${KAVRO_MAN_PAGES})
  string(REGEX REPLACE ":.*" "" component ${entry})
  string(REGEX REPLACE "^[a-z]+:" "" page ${entry})
  get_filename_component(name ${page} NAME)
  add_custom_command(OUTPUT ${KAVRO_DEB_DIR}/${name}.gz
    COMMAND gzip -9n -c ${page} > ${KAVRO_DEB_DIR}/${name}.gz
    DEPENDS ${page})
  list(APPEND KAVRO_COMPRESSED ${KAVRO_DEB_DIR}/${name}.gz)
  install(FILES ${KAVRO_DEB_DIR}/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()
add_custom_target(kavro_compressed_docs ALL DEPENDS ${KAVRO_COMPRESSED})

set(KAVRO_DEB_COMPONENTS lib:${KAVRO_DEB_LIB} dev:${KAVRO_DEB_DEV})
set(KAVRO_CPACK_COMPONENTS dev)
if(KAVRO_BUILD_SHARED)
  list(APPEND KAVRO_CPACK_COMPONENTS lib)
endif()
if(KAVRO_BUILD_TOOLS)
  list(APPEND KAVRO_DEB_COMPONENTS device:${KAVRO_DEB_DEVICE} devstack:${KAVRO_DEB_DEVSTACK})
  list(APPEND KAVRO_CPACK_COMPONENTS device devstack)
endif()
# Each package has its copyright file (the licence) and changelog in
# share/doc/PACKAGE; an installation of its own (a prefix, a device image)
# gets the licence in share/doc/kavroclient: MIT asks for the notice to go
# with every copy.
option(KAVRO_DEBIAN_PACKAGE_FILES
  "Install each Debian package's copyright and changelog (cmake/debian/build-packages.sh sets it)" OFF)
if(KAVRO_DEBIAN_PACKAGE_FILES)
  foreach(pair ${KAVRO_DEB_COMPONENTS})
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${KAVRO_DEB_DIR}/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()
else()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavroclient)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KAVRO_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The packages' programs and library are stripped, their debug information
# going into a -dbgsym package each (libkavroclient1-dbgsym, ...: .ddeb files
# beside the packages, under /usr/lib/debug/.build-id). CPack splits and
# strips them itself when it makes those; CPACK_STRIP_FILES would strip them
# first and leave nothing to split. The archive's debug sections go at its
# install (CMakeLists.txt).
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_COMPONENTS_ALL ${KAVRO_CPACK_COMPONENTS})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KAVRO_DEB_ARCH})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Dependencies from the shared-library scan; the tools find the library of
# this build, and their dependency on its package is given below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
# A shlibs file for the library's package (the only one with a shared
# object), so that programs built against it depend on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${KAVRO_DEB_LIB})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# The loader's cache is updated through libc's ldconfig trigger (triggers).
# CPack also writes a postinst and a postrm that call ldconfig, which lintian
# warns of (maintscript-calls-ldconfig); cmake/debian/build-packages.sh takes
# them out of the package again. The symbols file tells dpkg-shlibdeps which
# version of the package brought each name a program uses
# (tests/package/debian_symbols_test.sh keeps it equal to the exports).
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers
  ${PROJECT_SOURCE_DIR}/cmake/debian/symbols)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_LIB_DESCRIPTION
  "client library for devices that report sensor data through the agent
libkavroclient provisions a device (key pair, certificate request, client
certificate), keeps a mutual-TLS MQTT connection to the agent's broker up,
sends the agent's requests as JSON, hands its replies and commands to the
device program's callbacks, and renews certificates before they expire.

This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${KAVRO_DEB_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# kavroclient.pc names its private requirements, which pkg-config resolves
# (for the static archive, and for --cflags): their -dev packages come along.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "${KAVRO_DEB_LIB} (= ${PROJECT_VERSION}), libmosquitto-dev, libjson-c-dev, libssl-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "client library for devices that report through the agent (development files)
libkavroclient provisions a device, keeps its TLS MQTT connection to the
agent's broker up and passes the agent's requests, replies and commands
between the device program and the agent.

This package holds the C header kavro_client.h, the static library, the
pkg-config file, the CMake package (find_package(kavroclient)), the manual
pages of the functions and the reference documentation.")

set(CPACK_DEBIAN_DEVICE_PACKAGE_NAME ${KAVRO_DEB_DEVICE})
set(CPACK_DEBIAN_DEVICE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_DEVICE_PACKAGE_DEPENDS "${KAVRO_DEB_LIB} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVICE_DESCRIPTION
  "command-line device for libkavroclient
kavro-device is a device on the command line, in the manner of
mosquitto_pub: it provisions, creates sensors and metrics, pushes values,
lists, pings, checks certificates and listens to the agent's commands, with
text or JSON output and an exit status that tells the agent's verdict.

It needs only the library: the agent's broker runs elsewhere.")

set(CPACK_DEBIAN_DEVSTACK_PACKAGE_NAME ${KAVRO_DEB_DEVSTACK})
set(CPACK_DEBIAN_DEVSTACK_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_DEVSTACK_PACKAGE_DEPENDS "mosquitto, openssl")
set(CPACK_DEBIAN_DEVSTACK_PACKAGE_SUGGESTS "${KAVRO_DEB_DEVICE}")
set(CPACK_COMPONENT_DEVSTACK_DESCRIPTION
  "local development stack for libkavroclient devices
kavro-dev-stack runs a local mosquitto broker and kavro-agent-sim, a
stand-in for the agent, with test certificates, for trying a device program
on one machine. Not for a device: it is the agent's side.")

include(CPack)

