// Shared by the fuzz targets: the library's log is routed to nowhere (it
// would only slow the run), and a failed property aborts with a message so
// that libFuzzer records the input.
#ifndef SKIFF_FUZZ_COMMON_H
#define SKIFF_FUZZ_COMMON_H

#include <cstdio>
#include <cstdlib>

#include "skiff.h"

#define FUZZ_CHECK(cond)                                                                           \
   do {                                                                                            \
      if (!(cond)) {                                                                               \
         fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond);               \
         abort();                                                                                  \
      }                                                                                            \
   } while (0)

static void SKIFF_CALL FuzzDiscardLog(int, const char *, void *) {}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
   Skiff_SetLogProc(FuzzDiscardLog, nullptr);
   return 0;
}

#endif
