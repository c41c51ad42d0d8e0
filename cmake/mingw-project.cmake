# Included after every project() of a build with toolchain-mingw32.cmake.
# Windows DLLs carry no "lib" prefix; their import libraries keep it.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_SHARED_MODULE_PREFIX "")
set(CMAKE_IMPORT_LIBRARY_PREFIX "lib")
set(CMAKE_IMPORT_LIBRARY_SUFFIX ".dll.a")
