// The rate measurement of one direction of one transfer.
#include "core/internal.h"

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
   if (stats->windowStart == 0) {
      stats->windowStart = now;
   }
   uint64_t elapsed = now - stats->windowStart;
   stats->windowBytes += transferredBytes - stats->transferredBytes;
   stats->transferredBytes = transferredBytes;
   if (elapsed != 0) {
      stats->bytesPerSecond = stats->windowBytes * 1000000u / elapsed;
   }
}

void SkiffBandwidthTrimWindow(SkiffTransferStats *stats)
{
   if (stats->windowBytes < 65536 || stats->bytesPerSecond == 0) {
      return;
   }
   stats->windowBytes = 21845;
   stats->windowStart = stats->lastUpdate - (UINT64_C(21845) * 1000000u / stats->bytesPerSecond);
}
