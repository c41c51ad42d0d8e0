// Inactivity limits per request state, checked every two seconds.
#include "transfer/transfer.h"
#include "core/gate.h"
#include "platform/os.h"
#include "request/request.h"

// Keeps a limit in seconds for each state from sending to receiving and ends a request that has
// shown no activity for that long. Limits can be set only while the request is idle. Two checks
// compare them with the time since lastActivityTime, which SkiffNoteActivity moves forward as body
// data arrives. The callback ends a running transfer through SkiffEndTransfer, while
// SkiffPastInactivityLimit stops the request through SkiffLifeStop and returns true. Both pass
// over a transfer paused in either direction and a limit of zero.
extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetInactivityTimeout(SkiffRequest *request,
                                                                   uint32_t kind, uint32_t seconds)
{
   SkiffApiScope gate;
   if (request == nullptr || request->state != SKIFF_STATE_IDLE) {
      return;
   }
   if (kind < SKIFF_STATE_SENDING || kind > SKIFF_STATE_RECEIVING) {
      Log("Skiff: %s: Invalid state %u for an inactivity limit.\n", "Skiff_SetInactivityTimeout",
          kind);
      return;
   }
   // Indexed by state minus one, as both checks read it; the range test above has to come first.
   request->options.inactivityTimeout[kind - 1] = seconds;
}

bool SkiffPastInactivityLimit(SkiffRequest *request)
{
   if (request->state < SKIFF_STATE_SENDING || request->state > SKIFF_STATE_RECEIVING ||
       (request->transfer.pausedMask & (CURLPAUSE_RECV | CURLPAUSE_SEND))) {
      return false;
   }
   const uint32_t limit = request->options.inactivityTimeout[request->state - 1];
   if (limit == 0) {
      return false;
   }
   uint64_t now = 0;
   SkiffGetCurrentTime(&now);
   // Times are in microseconds, so 30 s becomes 30000000. The cast comes before the multiplication
   // because a 32-bit product would wrap from 4295 s on. A clock reading before the last activity
   // counts as not expired; the unsigned subtraction would otherwise turn it into a huge age.
   if (now < request->transfer.lastActivityTime ||
       now - request->transfer.lastActivityTime < static_cast<uint64_t>(limit) * 1000000u) {
      return false;
   }
   Log("Skiff: Request %p in state %u passed its inactivity limit of %u s while header lines "
       "arrived.\n",
       static_cast<void *>(request), request->state, limit);
   SkiffLifeStop(request, SKIFF_ERROR_INACTIVITY_TIMEOUT);
   return true;
}

void SKIFF_CALL SkiffCheckInactivity(void *clientData)
{
   SkiffApiScope gate(SKIFF_FROM_HOST);
   SkiffRequest *request = static_cast<SkiffRequest *>(clientData);
   // A transfer that libcurl has finished is delivered with its own result,
   // however long its delivery waits for its turn of the host loop.
   if (request->phase != SKIFF_PHASE_RUNNING || request->transfer.attempt.transferDone) {
      return;
   }
   uint32_t limit = 0;
   // In any other state the limit stays 0, which the test below takes as no limit.
   if (request->state >= SKIFF_STATE_SENDING && request->state <= SKIFF_STATE_RECEIVING) {
      limit = request->options.inactivityTimeout[request->state - 1];
   }
   if (request->transfer.pausedMask & (CURLPAUSE_RECV | CURLPAUSE_SEND)) {
      return;
   }
   uint64_t now = 0;
   SkiffGetCurrentTime(&now);
   // Signed, so that activity stamped later than now gives a negative value and not an enormous
   // wait.
   int64_t elapsed = static_cast<int64_t>(now - request->transfer.lastActivityTime);
   if (limit == 0 || elapsed < 0 ||
       static_cast<uint64_t>(elapsed) < static_cast<uint64_t>(limit) * 1000000u) {
      return;
   }
   Log("Skiff: Request %p in state %u timed out after %.3f seconds having sent %" SKIFF_FMT_U64
       "/%" SKIFF_FMT_U64 " and received %" SKIFF_FMT_U64 "/%" SKIFF_FMT_I64
       " bytes. Cancelling request.\n",
       static_cast<void *>(request), request->state,
       static_cast<double>(static_cast<float>(elapsed) / 1000000.0f),
       request->transfer.sendStats.transferredBytes, request->transfer.bodyLength,
       request->transfer.recvStats.transferredBytes, request->result.recvContentInfo.contentLength);
   SkiffEndTransfer(request, SKIFF_END_TIMED_OUT, SKIFF_ERROR_INACTIVITY_TIMEOUT);
}
