# SKIFF_HAVE_COROUTINES: the compiler builds C++20 coroutines with
# SKIFF_COROUTINE_FLAGS (-std=c++20; g++ 10 also needs -fcoroutines).
include_guard(GLOBAL)
include(CheckCXXSourceCompiles)
set(SKIFF_COROUTINE_FLAGS -std=c++20)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 11)
  list(APPEND SKIFF_COROUTINE_FLAGS -fcoroutines)
endif()
list(JOIN SKIFF_COROUTINE_FLAGS " " CMAKE_REQUIRED_FLAGS)
check_cxx_source_compiles("#include <coroutine>
  int main() { return std::suspend_never().await_ready() ? 0 : 1; }" SKIFF_HAVE_COROUTINES)
unset(CMAKE_REQUIRED_FLAGS)

# skiff_use_coroutines(target): builds target as C++20 with coroutines.
function(skiff_use_coroutines target)
  target_compile_features(${target} PRIVATE cxx_std_20)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 11)
    target_compile_options(${target} PRIVATE -fcoroutines)
  endif()
endfunction()
