// The delay that holds a group member back to its fair share of the
// group's limit, the hold and its resume.
#include "bandwidth/bandwidth.h"
#include "core/gate.h"
#include "flow/flow.h"
#include "request/request.h"

namespace {

const SkiffTransferStats &Stats(const SkiffRequest *request, SkiffTransferDirection direction)
{
   return direction == SKIFF_DIRECTION_UPLOAD ? request->transfer.sendStats
                                              : request->transfer.recvStats;
}

uint32_t PauseBit(SkiffTransferDirection direction)
{
   return direction == SKIFF_DIRECTION_UPLOAD ? CURLPAUSE_SEND : CURLPAUSE_RECV;
}

const char *DirectionName(SkiffTransferDirection direction)
{
   return direction == SKIFF_DIRECTION_UPLOAD ? "upload" : "download";
}

// The measured rate, and for a window whose bytes all came at its first
// update (no time measured yet) the rate of their arriving within one clock
// tick: a transfer is held from its first data on, and a member that has
// just started is not taken for a slow one.
uint64_t Rate(const SkiffTransferStats &stats)
{
   if (stats.bytesPerSecond != 0 || stats.windowBytes == 0 || stats.windowStart == 0 ||
       stats.lastUpdate != stats.windowStart) {
      return stats.bytesPerSecond;
   }
   return stats.windowBytes > UINT64_MAX / 1000000u ? UINT64_MAX : stats.windowBytes * 1000000u;
}

// A running member whose data in this direction have not begun (it is
// connecting, or waiting for its answer) is not a slow one: its data may
// begin at any moment, and what it left to others until then would let the
// group run past its limit at every start.  Members not running (queued or
// finished) and members with nothing to send in this direction leave their
// share as slow ones do.
bool Starting(const SkiffRequest *member, SkiffTransferDirection direction)
{
   if (!member->transfer.inMulti || member->transfer.attempt.transferDone) {
      return false;
   }
   const SkiffTransferStats &stats = Stats(member, direction);
   if (stats.transferredBytes != 0 || stats.windowBytes != 0) {
      return false;
   }
   if (direction == SKIFF_DIRECTION_UPLOAD) {
      return (member->options.method == SKIFF_METHOD_POST ||
              member->options.method == SKIFF_METHOD_PUT) &&
             !member->transfer.attempt.bodySent;
   }
   return true;
}

} // namespace

int64_t SkiffBandwidthGetDelay(SkiffBandwidthGroup *group, SkiffRequest *request,
                               SkiffTransferDirection direction)
{
   uint32_t bit = PauseBit(direction);
   if (request->transfer.pausedMask & bit) {
      Log("Skiff: %s: This %s transfer is paused.\n", "SkiffBandwidthGetDelay",
          DirectionName(direction));
      return 0;
   }
   uint64_t active = 0;
   for (SkiffRequest *member = group->members; member != nullptr;
        member = member->links.bandwidthLink) {
      if (!(member->transfer.pausedMask & bit)) {
         active++;
      }
   }
   if (active == 0) {
      Log("Skiff: %s: All %s transfers are paused.\n", "SkiffBandwidthGetDelay",
          DirectionName(direction));
      return 0;
   }
   uint64_t limit = direction == SKIFF_DIRECTION_UPLOAD ? group->uploadLimit : group->downloadLimit;
   uint64_t share = limit / active;
   if (share == 0) {
      return 0;
   }
   uint64_t rate = Rate(Stats(request, direction));
   if (rate <= share) {
      return 0;
   }
   uint64_t surplus = 0;
   for (SkiffRequest *member = group->members; member != nullptr;
        member = member->links.bandwidthLink) {
      if (member->transfer.pausedMask & bit) {
         continue;
      }
      uint64_t memberRate = Rate(Stats(member, direction));
      if (memberRate < share && !Starting(member, direction)) {
         surplus += share - memberRate;
         active--;
      }
   }
   if (active > 0) {
      share += surplus / active;
   }
   if (rate <= share) {
      return 0;
   }
   // Saturating product: a window times a million fits in 64 bits for any
   // window a real transfer reaches, but the rate may come from anywhere.
   uint64_t window = Stats(request, direction).windowBytes;
   uint64_t n = window > UINT64_MAX / 1000000u ? UINT64_MAX : window * 1000000u;
   uint64_t delay = n / share - n / rate;
   return delay > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(delay);
}

uint64_t SkiffBandwidthLimitOf(const SkiffRequest *request, SkiffTransferDirection direction)
{
   const SkiffBandwidthGroup *group = request->options.bandwidthGroup;
   if (group == nullptr) {
      return 0;
   }
   return direction == SKIFF_DIRECTION_UPLOAD ? group->uploadLimit : group->downloadLimit;
}

size_t SkiffBandwidthPieceLimit(const SkiffRequest *request, SkiffTransferDirection direction)
{
   uint64_t limit = SkiffBandwidthLimitOf(request, direction);
   if (limit == 0) {
      return SIZE_MAX;
   }
   uint32_t bit = PauseBit(direction);
   uint64_t active = 0;
   for (const SkiffRequest *member = request->options.bandwidthGroup->members; member != nullptr;
        member = member->links.bandwidthLink) {
      active += !(member->transfer.pausedMask & bit);
   }
   uint64_t piece = limit / (active != 0 ? active : 1) / 32;
   if (piece == 0) {
      return 1;
   }
   return piece > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(piece);
}

bool SkiffBandwidthHold(SkiffRequest *request, SkiffTransferDirection direction)
{
   if (SkiffBandwidthLimitOf(request, direction) == 0) {
      return false;
   }
   int64_t delay = SkiffBandwidthGetDelay(request->options.bandwidthGroup, request, direction);
   if (delay <= 0) {
      return false;
   }
   if (SkiffRegisterTimer(SKIFF_POLL_ONESHOT, SkiffResumeCallback, request, delay) != 0) {
      // Held without its resume the transfer would wait for ever.
      Warning("Skiff: The host refused the resume timer of request %p.\n",
              static_cast<void *>(request));
      SkiffFailRequest(request, SKIFF_ERROR_HOST_REFUSED);
      return true;
   }
   request->transfer.throttleHeld = true;
   return true;
}

void SKIFF_CALL SkiffResumeCallback(void *clientData)
{
   SkiffApiScope gate(SKIFF_FROM_HOST);
   SkiffRequest *request = static_cast<SkiffRequest *>(clientData);
   request->transfer.throttleHeld = false; // a one-shot: the host has dropped it
   SkiffResumeHeldTransfer(request);
}

void SkiffRemoveResumeCallback(SkiffRequest *request)
{
   if (request->transfer.throttleHeld) {
      request->transfer.throttleHeld = false;
      SkiffRemoveTimer(SKIFF_POLL_ONESHOT, SkiffResumeCallback, request);
   }
}
