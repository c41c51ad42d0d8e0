# Manual pages, written at build time by scripts/man-pages.py from the
# comments of the installed headers (nothing is downloaded): a section-3
# page for every exported function and adapter entry point, an overview
# page per header (skiff(3), skiff_uv(3), ...), and skiff(1) from
# docs/skiff-tool.md when the command is built.  Each header's pages
# install with the development files of its package.
if(WIN32)
  return()
endif()
find_package(Python3 COMPONENTS Interpreter)
option(SKIFF_MAN_PAGES "Write and install the manual pages (needs Python 3)" ${Python3_FOUND})
if(NOT SKIFF_MAN_PAGES)
  return()
endif()
if(NOT Python3_FOUND)
  message(FATAL_ERROR "SKIFF_MAN_PAGES needs Python 3 (apt-get install python3)")
endif()

set(_skiff_man ${PROJECT_BINARY_DIR}/man)
# group  header               the target that installs the header
set(_skiff_man_groups
  "dev:skiff.h:skiff"
  "uv_dev:skiff_uv.h:skiff_uv"
  "event_dev:skiff_event.h:skiff_event"
  "glib_dev:skiff_glib.h:skiff_glib"
  "asio_dev:skiff_asio.hpp:skiff_asio")
set(_skiff_man_args "")
set(_skiff_man_inputs ${PROJECT_SOURCE_DIR}/scripts/man-pages.py)
set(_skiff_man_installed "")
foreach(entry ${_skiff_man_groups})
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 group)
  list(GET entry 1 header)
  list(GET entry 2 target)
  if(TARGET ${target})
    list(APPEND _skiff_man_args --header ${group}=${PROJECT_SOURCE_DIR}/include/${header})
    list(APPEND _skiff_man_inputs ${PROJECT_SOURCE_DIR}/include/${header})
    list(APPEND _skiff_man_installed ${group})
  endif()
endforeach()
if(TARGET skiff_cli)
  list(APPEND _skiff_man_args --tool ${PROJECT_SOURCE_DIR}/docs/skiff-tool.md)
  list(APPEND _skiff_man_inputs ${PROJECT_SOURCE_DIR}/docs/skiff-tool.md)
endif()

add_custom_command(OUTPUT ${_skiff_man}/pages.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_skiff_man}/pages
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/man-pages.py ${_skiff_man}/pages
          --version ${PROJECT_VERSION} ${_skiff_man_args}
  COMMAND ${CMAKE_COMMAND} -E touch ${_skiff_man}/pages.stamp
  DEPENDS ${_skiff_man_inputs}
  COMMENT "Writing the manual pages from the headers"
  VERBATIM)
add_custom_target(skiff_man_pages ALL DEPENDS ${_skiff_man}/pages.stamp)

foreach(group ${_skiff_man_installed})
  install(DIRECTORY ${_skiff_man}/pages/${group}/ DESTINATION ${CMAKE_INSTALL_MANDIR}
    COMPONENT ${group})
endforeach()
if(TARGET skiff_cli)
  install(DIRECTORY ${_skiff_man}/pages/tool/ DESTINATION ${CMAKE_INSTALL_MANDIR} COMPONENT tool)
endif()
