/*
 * compat.h - what differs between compilers, in one place: printf format
 * checks and conversions, overflow-checked arithmetic, and a call of a
 * deprecated libcurl function.  GCC and Clang (also MinGW) use their
 * builtins; any other compiler gets the portable forms.
 */
#ifndef SKIFF_UTIL_COMPAT_H
#define SKIFF_UTIL_COMPAT_H

#include <cinttypes>
#include <cstddef>
#include <cstdint>

// printf conversions of the log formats: a size_t and 64-bit integers.
#if defined(_WIN32)
#define SKIFF_FMT_SIZE "Iu"
#else
#define SKIFF_FMT_SIZE "zu"
#endif
#define SKIFF_FMT_U64 PRIu64
#define SKIFF_FMT_I64 PRId64

#if defined(__GNUC__)
#define SKIFF_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define SKIFF_PRINTF(f, a)
#endif

// Around a libcurl call or option marked deprecated that the library still
// needs (the driver's full pass, the ioctl callback, older builds' options).
#if defined(__GNUC__)
#define SKIFF_ALLOW_DEPRECATED_BEGIN                                                               \
   _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")
#define SKIFF_ALLOW_DEPRECATED_END _Pragma("GCC diagnostic pop")
#elif defined(_MSC_VER)
#define SKIFF_ALLOW_DEPRECATED_BEGIN __pragma(warning(push)) __pragma(warning(disable : 4996))
#define SKIFF_ALLOW_DEPRECATED_END   __pragma(warning(pop))
#else
#define SKIFF_ALLOW_DEPRECATED_BEGIN
#define SKIFF_ALLOW_DEPRECATED_END
#endif

// a * b into *result; true when it does not fit (*result is then of no use).
inline bool SkiffMulOverflow(size_t a, size_t b, size_t *result)
{
#if defined(__GNUC__)
   return __builtin_mul_overflow(a, b, result);
#else
   if (a != 0 && b > SIZE_MAX / a) {
      return true;
   }
   *result = a * b;
   return false;
#endif
}

// a + b into *result; true when it does not fit (*result is then of no use).
inline bool SkiffAddOverflow(int64_t a, int64_t b, int64_t *result)
{
#if defined(__GNUC__)
   return __builtin_add_overflow(a, b, result);
#else
   if ((b > 0 && a > INT64_MAX - b) || (b < 0 && a < INT64_MIN - b)) {
      return true;
   }
   *result = a + b;
   return false;
#endif
}

#endif /* SKIFF_UTIL_COMPAT_H */
