# Debian packages of a shared build, made with `cpack -G DEB` in the build
# folder (scripts/package-check.sh builds, installs and removes them).
# One package per install component, named as Debian names libraries:
#
#   libskiff1          libskiff.so.1 (the runtime; the SONAME's number)
#   libskiff-dev       skiff.h, skiff.hpp, libskiff.so, skiff.pc, the CMake
#                      package, the section-3 pages of skiff.h
#   libskiff-uv1       libskiff_uv.so.1      libskiff-uv-dev     its header, .pc,
#   libskiff-event1    libskiff_event.so.1   libskiff-event-dev  CMake targets
#   libskiff-glib1     libskiff_glib.so.1    libskiff-glib-dev   and pages
#   libskiff-asio-dev  skiff_asio.hpp (header only), its .pc, targets, pages
#   skiff              the skiff command and skiff(1)
#
# An adapter's packages exist when its loop was found.  Dependencies on
# system libraries come from dpkg-shlibdeps; those between the packages
# name the exact version; each -dev package needs the -dev packages of
# what its pkg-config file and CMake targets require.  Configure with
# -DCMAKE_INSTALL_PREFIX=/usr for packages that install into /usr.
if(WIN32 OR NOT SKIFF_LIBRARY_TYPE STREQUAL "SHARED")
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME skiff)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(SKIFF_PACKAGE_CONTACT "Skiff maintainers <skiff@localhost>" CACHE STRING
  "The Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${SKIFF_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "asynchronous HTTP client library on the host's poll loop")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The packages' own libraries, for dpkg-shlibdeps on the tool.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR}/src ${PROJECT_BINARY_DIR}/src/adapters/uv)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)

# skiff_package(COMPONENT c NAME n SECTION s SUMMARY text [REQUIRES c...]
#               [DEPENDS "deb, deb"])
function(skiff_package)
  cmake_parse_arguments(P "" "COMPONENT;NAME;SECTION;SUMMARY;DEPENDS" "REQUIRES" ${ARGN})
  string(TOUPPER ${P_COMPONENT} up)
  set(CPACK_DEBIAN_${up}_PACKAGE_NAME ${P_NAME} PARENT_SCOPE)
  set(CPACK_DEBIAN_${up}_PACKAGE_SECTION ${P_SECTION} PARENT_SCOPE)
  set(CPACK_COMPONENT_${up}_DESCRIPTION "${P_SUMMARY}
 Skiff is a small asynchronous HTTP client library with a plain C ABI,
 driving libcurl from the host application's own poll loop." PARENT_SCOPE)
  set(CPACK_COMPONENT_${up}_DEPENDS ${P_REQUIRES} PARENT_SCOPE)
  if(P_DEPENDS)
    set(CPACK_DEBIAN_${up}_PACKAGE_DEPENDS "${P_DEPENDS}" PARENT_SCOPE)
  endif()
  set(_skiff_components ${_skiff_components} ${P_COMPONENT} PARENT_SCOPE)
endfunction()

set(_skiff_components "")
skiff_package(COMPONENT runtime NAME libskiff${PROJECT_VERSION_MAJOR} SECTION libs
  SUMMARY "asynchronous HTTP client library on the host's poll loop")
skiff_package(COMPONENT dev NAME libskiff-dev SECTION libdevel REQUIRES runtime
  SUMMARY "asynchronous HTTP client library on the host's poll loop (development files)"
  DEPENDS "libcurl4-openssl-dev | libcurl-dev")
set(_skiff_loop_uv "libuv1-dev")
set(_skiff_loop_event "libevent-dev")
set(_skiff_loop_glib "libglib2.0-dev")
set(_skiff_name_uv "libuv")
set(_skiff_name_event "libevent 2")
set(_skiff_name_glib "GLib")
foreach(a uv event glib)
  if(TARGET skiff_${a})
    skiff_package(COMPONENT ${a} NAME libskiff-${a}${PROJECT_VERSION_MAJOR} SECTION libs
      SUMMARY "Skiff's host poll loop on ${_skiff_name_${a}}")
    skiff_package(COMPONENT ${a}_dev NAME libskiff-${a}-dev SECTION libdevel REQUIRES ${a} dev
      SUMMARY "Skiff's host poll loop on ${_skiff_name_${a}} (development files)"
      DEPENDS "${_skiff_loop_${a}}")
  endif()
endforeach()
if(TARGET skiff_asio)
  skiff_package(COMPONENT asio_dev NAME libskiff-asio-dev SECTION libdevel REQUIRES dev
    SUMMARY "Skiff's host poll loop on a Boost.Asio io_context (header only)"
    DEPENDS "libboost-dev (>= 1.66)")
endif()
if(TARGET skiff_cli)
  set(_skiff_tool_requires runtime uv)
  skiff_package(COMPONENT tool NAME skiff SECTION web REQUIRES ${_skiff_tool_requires}
    SUMMARY "fetch many URLs at once, or send files to them, on one event loop")
endif()
set(CPACK_COMPONENTS_ALL ${_skiff_components})
include(CPack)
