// Formatting, ASCII case and decimal parsing (see strings.h).
#include "util/strings.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "util/log.h"
#include "util/memory.h"

// Text helpers: bounded and allocating formatting, bounded search, ASCII caseless comparison and
// decimal parsing. Str_Asprintf and Str_SafeAsprintf both pass their arguments to Str_Vasprintf,
// which returns heap text; they differ in whether a formatting failure comes back as NULL or ends
// in Panic. The strict 64-bit parsers share ParseInt64 and leave their outputs alone on failure,
// while Str_Atoi clamps to the int range and ignores trailing text.
int Str_Snprintf(char *buf, size_t size, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   int n = vsnprintf(buf, size, format, args);
   va_end(args);
   // A result equal to size is truncated too, since the NUL needs a byte: "abcd" into 4 bytes
   // gives n = 4, leaves "abc" and returns -1.
   if (n < 0 || static_cast<size_t>(n) >= size) {
      if (size > 0) {
         buf[size - 1] = '\0';
      }
      return -1;
   }
   return n;
}

char *Str_Vasprintf(size_t *length, const char *format, va_list args)
{
   // The measuring pass uses up its va_list, so it runs on a copy and leaves args for the pass
   // that writes.
   va_list copy;
   va_copy(copy, args);
   int n = vsnprintf(nullptr, 0, format, copy);
   va_end(copy);
   if (n < 0) {
      return nullptr;
   }
   char *s = static_cast<char *>(UtilSafeMalloc0(static_cast<size_t>(n) + 1));
   vsnprintf(s, static_cast<size_t>(n) + 1, format, args);
   if (length != nullptr) {
      *length = static_cast<size_t>(n);
   }
   return s;
}

char *Str_Asprintf(size_t *length, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char *s = Str_Vasprintf(length, format, args);
   va_end(args);
   return s;
}

char *Str_SafeAsprintf(size_t *length, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char *s = Str_Vasprintf(length, format, args);
   va_end(args);
   if (s == nullptr) {
      Panic("Skiff: bad format \"%s\".\n", format);
   }
   return s;
}

const char *Str_Strnstr(const char *s, const char *needle, size_t n)
{
   // The text ends at n bytes or at its first NUL, whichever comes first.
   std::string_view text(s, strnlen(s, n));
   size_t at = text.find(needle);
   return at == std::string_view::npos ? nullptr : s + at;
}

namespace {
// Parses [start, end) as a signed 64-bit decimal: an optional sign and at
// least one digit, nothing else.
bool ParseInt64(const char *start, const char *end, int64_t *value)
{
   const char *p = start;
   bool negative = false;
   if (p < end && (*p == '+' || *p == '-')) {
      negative = *p == '-';
      p++;
   }
   if (p == end) {
      return false;
   }
   uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : INT64_MAX;
   uint64_t v = 0;
   for (; p < end; p++) {
      if (*p < '0' || *p > '9') {
         return false;
      }
      unsigned digit = static_cast<unsigned>(*p - '0');
      // Tested before multiplying, so v never wraps: with the positive limit, v =
      // 922337203685477580 takes a 7 but refuses an 8.
      if (v > (limit - digit) / 10) {
         return false;
      }
      v = v * 10 + digit;
   }
   *value = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
   return true;
}
} // namespace

bool StrUtil_CaselessStartsWith(const char *s, const char *prefix)
{
   for (; *prefix != '\0'; s++, prefix++) {
      if (*s == '\0' || SkiffAsciiLower(*s) != SkiffAsciiLower(*prefix)) {
         return false;
      }
   }
   return true;
}

// On success *index is left on the delimiter, not past it: "12,34" from 0 yields 12 and index 2,
// and the caller must step to 3, since an empty token fails.
bool StrUtil_GetNextInt64Token(int64_t *value, unsigned int *index, const char *s,
                               const char *delimiters)
{
   size_t len = strlen(s);
   if (*index > len) {
      return false;
   }
   const char *start = s + *index;
   const char *end = start + strcspn(start, delimiters);
   int64_t v;
   if (!ParseInt64(start, end, &v)) {
      return false;
   }
   *value = v;
   *index = static_cast<unsigned int>(end - s);
   return true;
}

bool StrUtil_StrToInt64(int64_t *value, const char *s)
{
   int64_t v;
   if (!ParseInt64(s, s + strlen(s), &v)) {
      return false;
   }
   *value = v;
   return true;
}

int Str_Atoi(const char *s)
{
   while (*s == ' ' || (*s >= '\t' && *s <= '\r')) {
      s++;
   }
   bool negative = false;
   if (*s == '+' || *s == '-') {
      negative = *s == '-';
      s++;
   }
   long long v = 0;
   for (; *s >= '0' && *s <= '9'; s++) {
      // Once v exceeds INT_MAX, further digits are skipped rather than added, so v cannot overflow
      // and is still clamped below.
      if (v < static_cast<long long>(INT_MAX) + 1) {
         v = v * 10 + (*s - '0');
      }
   }
   if (negative) {
      v = -v;
   }
   if (v > INT_MAX) {
      return INT_MAX;
   }
   if (v < INT_MIN) {
      return INT_MIN;
   }
   return static_cast<int>(v);
}

bool SkiffCaselessEqualN(const char *text, size_t length, const char *wanted)
{
   // Equal lengths keep the loop inside wanted, and text needs no NUL after its length bytes.
   if (strlen(wanted) != length) {
      return false;
   }
   for (size_t i = 0; i < length; i++) {
      if (SkiffAsciiLower(text[i]) != SkiffAsciiLower(wanted[i])) {
         return false;
      }
   }
   return true;
}
