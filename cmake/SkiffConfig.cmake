include(CMakeFindDependencyMacro)
find_dependency(CURL)
# The libuv adapter's users call libuv themselves.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(LIBUV QUIET IMPORTED_TARGET libuv)
endif()
include("${CMAKE_CURRENT_LIST_DIR}/SkiffTargets.cmake")
