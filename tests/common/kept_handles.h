// Whether the library kept an easy handle for the next request.
#ifndef SKIFF_TESTS_KEPT_HANDLES_H
#define SKIFF_TESTS_KEPT_HANDLES_H

#include "core/internal.h"

namespace skiff_test {

inline bool HandleIsKept(CURL *handle)
{
   for (uint32_t i = 0; i < libraryState->numIdleHandles; i++) {
      if (libraryState->idleHandles[i].easy == handle) {
         return true;
      }
   }
   return false;
}

} // namespace skiff_test

#endif
