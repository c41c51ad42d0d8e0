# Cross build for 32-bit Windows with Debian's mingw-w64 toolchain
# (g++-mingw-w64-i686, mingw-w64-tools).
#
#   cmake -S . -B build/mingw/skiff -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake \
#         -DSKIFF_CURL_PREFIX="$(scripts/build-curl-mingw.sh)"
#
# SKIFF_CURL_PREFIX (or the environment variable of the same name, or an
# entry of CMAKE_PREFIX_PATH) names the install prefix of a static libcurl
# built for the target, as scripts/build-curl-mingw.sh makes it.  The C
# and C++ runtimes and zlib are linked statically, so the DLLs built here
# import only system DLLs.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(SKIFF_MINGW_TRIPLET i686-w64-mingw32)

# The win32 thread model variant: nothing here uses std::thread or
# std::mutex, and it needs no threading runtime DLL.  Fall back to the
# plain names where the variant is not installed.
find_program(SKIFF_MINGW_CC NAMES ${SKIFF_MINGW_TRIPLET}-gcc-win32 ${SKIFF_MINGW_TRIPLET}-gcc)
find_program(SKIFF_MINGW_CXX NAMES ${SKIFF_MINGW_TRIPLET}-g++-win32 ${SKIFF_MINGW_TRIPLET}-g++)
find_program(SKIFF_MINGW_RC NAMES ${SKIFF_MINGW_TRIPLET}-windres)
if(NOT SKIFF_MINGW_CC OR NOT SKIFF_MINGW_CXX)
  message(FATAL_ERROR "${SKIFF_MINGW_TRIPLET} compilers not found: install g++-mingw-w64-i686")
endif()
set(CMAKE_C_COMPILER ${SKIFF_MINGW_CC})
set(CMAKE_CXX_COMPILER ${SKIFF_MINGW_CXX})
if(SKIFF_MINGW_RC)
  set(CMAKE_RC_COMPILER ${SKIFF_MINGW_RC})
endif()

# Where the static libcurl lives; passed on to try_compile projects.
if(NOT SKIFF_CURL_PREFIX AND DEFINED ENV{SKIFF_CURL_PREFIX})
  set(SKIFF_CURL_PREFIX "$ENV{SKIFF_CURL_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SKIFF_CURL_PREFIX)

# Only the target's files are found: the mingw-w64 tree, the libcurl
# prefix, and whatever CMAKE_PREFIX_PATH names (taken as target prefixes).
set(CMAKE_FIND_ROOT_PATH /usr/${SKIFF_MINGW_TRIPLET})
if(SKIFF_CURL_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH "${SKIFF_CURL_PREFIX}")
endif()
foreach(_skiff_prefix IN LISTS CMAKE_PREFIX_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH "${_skiff_prefix}")
endforeach()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config of the target only: no host .pc file (libuv and the like)
# can leak into the cross build.
find_program(SKIFF_MINGW_PKG_CONFIG NAMES ${SKIFF_MINGW_TRIPLET}-pkg-config)
if(SKIFF_MINGW_PKG_CONFIG)
  set(PKG_CONFIG_EXECUTABLE ${SKIFF_MINGW_PKG_CONFIG} CACHE FILEPATH "pkg-config of the target")
endif()
set(ENV{PKG_CONFIG_LIBDIR} "/usr/${SKIFF_MINGW_TRIPLET}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The static zlib for every find of it (libcurl's package configuration
# looks for it too): the import library libz.dll.a beside it would make
# the DLLs import zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# libcurl is linked statically: its header must not declare dllimport.
set(CMAKE_C_FLAGS_INIT "-DCURL_STATICLIB")
set(CMAKE_CXX_FLAGS_INIT "-DCURL_STATICLIB")

# Static C and C++ runtimes: no libgcc_s_*.dll or libstdc++-6.dll.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Run after each project(): Windows naming of the library (skiff.dll with
# the import library libskiff.dll.a).
set(CMAKE_PROJECT_INCLUDE "${CMAKE_CURRENT_LIST_DIR}/mingw-project.cmake")
