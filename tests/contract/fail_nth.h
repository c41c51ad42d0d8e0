// Allocations that fail on purpose: the Nth one counted while armed.
// fail_nth.cpp replaces operator new for the whole executable; it counts
// only while adapterArmed is set on the calling thread.
#ifndef SKIFF_TESTS_CONTRACT_FAIL_NTH_H
#define SKIFF_TESTS_CONTRACT_FAIL_NTH_H

namespace skiff_test {

// Counts allocations while armed; the failAt-th one fails.
struct FailNth {
   long failAt = 0; // 0: none fails
   long seen = 0;
   bool failed = false;
   bool Allow()
   {
      if (++seen == failAt) {
         failed = true;
         return false;
      }
      return true;
   }
   void Reset(long at)
   {
      failAt = at;
      seen = 0;
      failed = false;
   }
};

extern FailNth adapterAllocs; // operator new inside the adapters' two calls
extern FailNth curlAllocs;    // libcurl's memory functions
// Armed on the test's thread only: inside an adapter's register or remove
// call, and while the library runs transfers.
extern thread_local bool adapterArmed;
extern thread_local bool curlArmed;

} // namespace skiff_test

#endif
