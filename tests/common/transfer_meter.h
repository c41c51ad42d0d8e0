// What the bandwidth tests measure with: seconds on the steady clock, and
// what the members of a run have received and sent.
#ifndef SKIFF_TESTS_TRANSFER_METER_H
#define SKIFF_TESTS_TRANSFER_METER_H

#include <chrono>
#include <cstdint>
#include <map>

#include "skiff.h"

namespace skiff_test {

// Seconds from since until now.
inline double Seconds(std::chrono::steady_clock::time_point since)
{
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Bytes received by all members together, and sent by each request.
struct Meter {
   uint64_t received = 0;
   std::map<SkiffRequest *, uint64_t> sent;
   uint64_t Sent() const
   {
      uint64_t total = 0;
      for (const auto &entry : sent) total += entry.second;
      return total;
   }
};

} // namespace skiff_test

#endif
