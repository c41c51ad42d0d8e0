// The rate measurement of one direction of one transfer.
#include "bandwidth/bandwidth.h"
#include "platform/os.h"
#include "request/request.h"

namespace {

// a * 1000000 / b, saturating; b > 0.
uint64_t PerSecond(uint64_t a, uint64_t b)
{
   if (a > UINT64_MAX / 1000000u) {
      uint64_t q = a / b; // the rate is beyond any real link; keep it finite
      return q > UINT64_MAX / 1000000u ? UINT64_MAX : q * 1000000u;
   }
   return a * 1000000u / b;
}

// The microseconds `bytes` take at `rate` bytes per second, rounded up so
// that a window of that length never shows more than the rate.
uint64_t MicrosecondsAt(uint64_t bytes, uint64_t rate)
{
   uint64_t n = bytes * 1000000u; // bytes is the trim's constant
   return n / rate + (n % rate != 0 ? 1 : 0);
}

} // namespace

void SkiffBandwidthReset(SkiffTransferStats *stats)
{
   stats->transferredBytes = 0;
   stats->windowBytes = 0;
   stats->bytesPerSecond = 0;
   stats->windowStart = 0;
   stats->lastUpdate = 0;
}

void SkiffBandwidthUpdate(SkiffTransferStats *stats, uint64_t transferredBytes)
{
   if (transferredBytes < stats->transferredBytes) {
      Log("SkiffBandwidthUpdate: transferredBytes dropped. This could be caused by a redirect.\n");
      SkiffBandwidthReset(stats);
   }
   uint64_t now = 0;
   SkiffGetCurrentTime(&now);
   stats->lastUpdate = now;
   if (now == 0) {
      Log("%s: Unable to get current time.\n", "SkiffBandwidthUpdate");
      return;
   }
   bool first = stats->windowStart == 0;
   if (first) {
      stats->windowStart = now;
   }
   stats->windowBytes += transferredBytes - stats->transferredBytes;
   stats->transferredBytes = transferredBytes;
   if (first) {
      return; // no time has passed yet: no rate
   }
   // From the second update on there is a rate: what arrived in no
   // measurable time arrived within one tick of the clock.
   uint64_t elapsed = now > stats->windowStart ? now - stats->windowStart : 1;
   stats->bytesPerSecond = PerSecond(stats->windowBytes, elapsed);
}

void SkiffBandwidthTrimWindow(SkiffTransferStats *stats, uint64_t limit)
{
   if (stats->windowBytes < 65536 || stats->bytesPerSecond == 0) {
      return;
   }
   // The 21845 bytes left in the window are spread over the time they take
   // at the measured rate, and never over less than they take at the limit
   // in force: a rate measured over a short, burst-filled window does not
   // grow by being trimmed, and later traffic weighs more.
   uint64_t span = MicrosecondsAt(21845u, stats->bytesPerSecond);
   if (limit != 0) {
      uint64_t atLimit = MicrosecondsAt(21845u, limit);
      span = atLimit > span ? atLimit : span;
   }
   stats->windowBytes = 21845;
   stats->windowStart = stats->lastUpdate > span ? stats->lastUpdate - span : 1;
}
