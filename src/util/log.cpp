// The library's log lines and Skiff_SetLogProc (see log.h).
#include "util/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "skiff.h"

namespace {

// Formats a line and hands it to the host's procedure, or to standard error while none is set.
// Log, Warning and Panic pass LogV different levels, and Panic then aborts.
SkiffLogProc logProc = nullptr;
void *logClientData = nullptr;

void LogV(int level, const char *format, va_list args)
{
   char small[512];
   va_list copy;
   // The first vsnprintf uses up its list, and a long line needs the arguments again.
   va_copy(copy, args);
   int n = vsnprintf(small, sizeof small, format, copy);
   va_end(copy);
   if (n < 0) {
      return;
   }
   char *text = small;
   char *big = nullptr;
   // n leaves out the NUL: 511 characters fit in small, 512 need the heap.
   if (static_cast<size_t>(n) >= sizeof small) {
      big = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
      // The line is dropped without a Panic, which would come back here to log.
      if (big == nullptr) {
         return;
      }
      vsnprintf(big, static_cast<size_t>(n) + 1, format, args);
      text = big;
   }
   if (logProc != nullptr) {
      logProc(level, text, logClientData);
   } else {
      fputs(text, stderr);
      fflush(stderr);
   }
   free(big);
}

} // namespace

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetLogProc(SkiffLogProc proc, void *clientData)
{
   logProc = proc;
   logClientData = proc != nullptr ? clientData : nullptr;
}

void Log(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   LogV(SKIFF_LOG_INFO, format, args);
   va_end(args);
}

void Warning(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   LogV(SKIFF_LOG_WARNING, format, args);
   va_end(args);
}

void Panic(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   LogV(SKIFF_LOG_PANIC, format, args);
   va_end(args);
   abort();
}
