/*
 * strings.h - formatting, ASCII case and decimal parsing.
 */
#ifndef SKIFF_UTIL_STRINGS_H
#define SKIFF_UTIL_STRINGS_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "util/compat.h"

// The ASCII lower case of a letter; any other byte unchanged (no locale).
inline char SkiffAsciiLower(char c)
{
   return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the length bytes at text are wanted, ASCII case aside.
bool SkiffCaselessEqualN(const char *text, size_t length, const char *wanted);

int Str_Snprintf(char *buf, size_t size, const char *format, ...) SKIFF_PRINTF(3, 4);
char *Str_Asprintf(size_t *length, const char *format, ...) SKIFF_PRINTF(2, 3);
char *Str_SafeAsprintf(size_t *length, const char *format, ...) SKIFF_PRINTF(2, 3);
char *Str_Vasprintf(size_t *length, const char *format, va_list args);
const char *Str_Strnstr(const char *s, const char *needle, size_t n);
bool StrUtil_CaselessStartsWith(const char *s, const char *prefix);
// The next signed 64-bit decimal token of s from *index up to one of the
// delimiters (or the end); *index is left on the delimiter.  False unless
// the whole token is a valid number.
bool StrUtil_GetNextInt64Token(int64_t *value, unsigned int *index, const char *s,
                               const char *delimiters);
// All of s as one signed 64-bit decimal.
bool StrUtil_StrToInt64(int64_t *value, const char *s);
// The C runtime's atoi, without its undefined behaviour on overflow (the
// value saturates).
int Str_Atoi(const char *s);

#endif /* SKIFF_UTIL_STRINGS_H */
