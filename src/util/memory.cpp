// Allocation that never fails (see memory.h).
#include "util/memory.h"

#include <cstdlib>
#include <cstring>

#include "platform/os.h"
#include "util/log.h"

void *UtilSafeCalloc0(size_t count, size_t size)
{
   // A calloc of zero bytes may return null without any shortage, so a zero count or size is
   // raised to 1 and null can then mean exhaustion alone.
   void *p = calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
   if (p == nullptr) {
      Panic("Skiff: out of memory allocating %" SKIFF_FMT_SIZE " bytes.\n", count * size);
   }
   return p;
}

void *UtilSafeMalloc0(size_t size)
{
   void *p = malloc(size == 0 ? 1 : size);
   if (p == nullptr) {
      Panic("Skiff: out of memory allocating %" SKIFF_FMT_SIZE " bytes.\n", size);
   }
   return p;
}

char *UtilSafeStrdup0(const char *s)
{
   if (s == nullptr) {
      return nullptr;
   }
   // The terminator is counted, so memcpy brings it along: "abc" gives n = 4.
   size_t n = strlen(s) + 1;
   char *copy = static_cast<char *>(UtilSafeMalloc0(n));
   memcpy(copy, s, n);
   return copy;
}

void UtilFreeSecret(char *secret)
{
   if (secret != nullptr) {
      // The wipe must precede free, while the block is still owned; it covers the bytes up to the
      // first NUL.
      SkiffOsSecureZero(secret, strlen(secret));
      free(secret);
   }
}
