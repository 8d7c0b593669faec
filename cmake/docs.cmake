# SPDX-License-Identifier: MIT
# The HTML reference of the public header, built by Doxygen, with the example
# device program as its example page, and the manual pages of section 3.
#
# Doxygen (and Python, which checks the enumerators that Doxygen does not) is
# not needed for the library: without it there is no `docs` target. With it, `cmake --build BUILD --target docs` (or `./run docs`)
# builds BUILD/docs/html and fails on an undocumented public name or any
# warning. -DKAVRO_DOCS=ON makes the reference part of the default build and
# of the installation; otherwise it is installed only when it has been built.
option(KAVRO_DOCS "Build the HTML reference with the default target (needs Doxygen)" OFF)
if(KAVRO_DOCS)
  find_package(Doxygen REQUIRED)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
else()
  find_package(Doxygen QUIET)
  find_package(Python3 QUIET COMPONENTS Interpreter)
endif()

if(DOXYGEN_FOUND AND Python3_Interpreter_FOUND)
  set(KAVRO_DOCS_DIR ${CMAKE_CURRENT_BINARY_DIR}/docs)
  # The example page shows examples/device_demo.c as it is.
  set(KAVRO_DOCS_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/cmake/doxygen/examples.dox
                       ${CMAKE_CURRENT_SOURCE_DIR}/examples/device_demo.c
                       ${CMAKE_CURRENT_SOURCE_DIR}/examples/systemd/journal_device.c)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/Doxyfile.in ${KAVRO_DOCS_DIR}/Doxyfile @ONLY)
  # Doxygen writes into docs/building; only a clean run moves the pages to
  # docs/html and writes the stamp, so a failed run leaves no pages to install
  # and is repeated by the next build.
  add_custom_command(
    OUTPUT ${KAVRO_DOCS_DIR}/docs.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${KAVRO_DOCS_DIR}/building ${KAVRO_DOCS_DIR}/html
    COMMAND Doxygen::doxygen ${KAVRO_DOCS_DIR}/Doxyfile
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/cmake/check_enumerators.py ${KAVRO_DOCS_DIR}/building/xml
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/cmake/man3.py ${KAVRO_DOCS_DIR}/building/xml
            ${KAVRO_DOCS_DIR}/building/man3 ${PROJECT_VERSION}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${KAVRO_DOCS_DIR}/man3
    COMMAND ${CMAKE_COMMAND} -E rename ${KAVRO_DOCS_DIR}/building/man3 ${KAVRO_DOCS_DIR}/man3
    COMMAND ${CMAKE_COMMAND} -E rename ${KAVRO_DOCS_DIR}/building/html ${KAVRO_DOCS_DIR}/html
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${KAVRO_DOCS_DIR}/building
    COMMAND ${CMAKE_COMMAND} -E touch ${KAVRO_DOCS_DIR}/docs.stamp
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/include/kavro_client.h ${KAVRO_DOCS_DIR}/Doxyfile
            ${CMAKE_CURRENT_SOURCE_DIR}/cmake/check_enumerators.py ${CMAKE_CURRENT_SOURCE_DIR}/cmake/man3.py
            ${KAVRO_DOCS_EXTRA}
    WORKING_DIRECTORY ${KAVRO_DOCS_DIR}
    COMMENT "Building the HTML reference of kavro_client.h"
    VERBATIM)
  if(KAVRO_DOCS)
    add_custom_target(docs ALL DEPENDS ${KAVRO_DOCS_DIR}/docs.stamp)
    set(KAVRO_DOCS_OPTIONAL "")
  else()
    add_custom_target(docs DEPENDS ${KAVRO_DOCS_DIR}/docs.stamp)
    set(KAVRO_DOCS_OPTIONAL OPTIONAL)
  endif()
  install(DIRECTORY ${KAVRO_DOCS_DIR}/html/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/html COMPONENT dev
    ${KAVRO_DOCS_OPTIONAL})
  # One manual page per function of the header and libkavroclient(3) (made
  # from the same XML by cmake/man3.py, compressed).
  install(DIRECTORY ${KAVRO_DOCS_DIR}/man3/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev
    ${KAVRO_DOCS_OPTIONAL})
endif()
