// Pausing, resuming and kicking transfers, and giving a held transfer its
// own pause state back (the throttle's resume is in bandwidth/throttle.cpp).
// libcurl always gets the whole pause mask.
#include "core/gate.h"
#include "platform/os.h"
#include "flow/flow.h"
#include "request/request.h"

// libcurl 7.88 holds the header lines of a transfer whose receive side
// it has paused and hands them over in one piece after the resume, which
// the header callback would take for one line: the receive bit goes to
// libcurl only once body data have come, and until then the write
// callback holds a caller pause by itself (it is the first to see the
// body).
int SkiffCurlPauseBits(const SkiffRequest *request)
{
   uint32_t mask = request->transfer.pausedMask;
   if (!request->transfer.attempt.recvBodySeen) {
      mask &= ~static_cast<uint32_t>(CURLPAUSE_RECV);
   }
   return static_cast<int>(mask);
}

// Gives a held transfer its own pause state back.  libcurl runs the data
// callbacks here: a free or cancel made in them is only recorded, so the
// record stays valid until the gate lets go of the host callback.  What
// libcurl kept of an HTTP/2 transfer while it was held comes whole (see
// receive.cpp).
void SkiffResumeHeldTransfer(SkiffRequest *request)
{
   const bool handOver = SkiffIsHttp2Transfer(request);
   if (handOver) {
      SkiffSetHandingOver(request);
   }
   CURLcode rc = SkiffApplyPausedMask(request);
   if (handOver) {
      SkiffSetHandingOver(nullptr);
   }
   if (rc != CURLE_OK && rc != CURLE_BAD_FUNCTION_ARGUMENT) {
      // libcurl would keep the transfer paused for good.
      Warning("Skiff: curl_easy_pause failed for request %p: %s.\n", static_cast<void *>(request),
              curl_easy_strerror(rc));
      SkiffFailRequest(request, SKIFF_ERROR_TRANSFER);
   }
   SkiffDriveAllSockets();
}

void SkiffRemoveBudgetResume(SkiffRequest *request)
{
   if (request->transfer.budgetHeld) {
      request->transfer.budgetHeld = false;
      SkiffRemoveTimer(SKIFF_POLL_ONESHOT, SkiffBudgetResumeCallback, request);
   }
}

// The next turn of the host loop after a transfer was held for the receive
// budget: its own pause state goes back to libcurl, which hands over what
// it held (within the new call's budget) and reads on.
void SKIFF_CALL SkiffBudgetResumeCallback(void *clientData)
{
   SkiffApiScope gate(SKIFF_FROM_HOST);
   SkiffRequest *request = static_cast<SkiffRequest *>(clientData);
   request->transfer.budgetHeld = false;
   if (SkiffTransferStopped(request) || request->transfer.attempt.transferDone) {
      return;
   }
   SkiffResumeHeldTransfer(request);
}

CURLcode SkiffApplyPausedMask(SkiffRequest *request)
{
   if (!request->transfer.inMulti) {
      return CURLE_BAD_FUNCTION_ARGUMENT; // finished: libcurl has no transfer to pause
   }
   if (SkiffInsideCurl()) {
      // libcurl would deliver held data, or drive this transfer, in the
      // middle of another callback: the mask goes to libcurl once it has
      // returned.  The data callbacks hold a caller pause from the next
      // byte meanwhile.
      SkiffDeferWork(request, SKIFF_DEFER_PAUSE);
      return CURLE_OK;
   }
   SkiffNoteCurlEntry();
   CURLcode rc = curl_easy_pause(request->transfer.curlHandle, SkiffCurlPauseBits(request));
   if (rc != CURLE_OK && rc != CURLE_BAD_FUNCTION_ARGUMENT && request->result.localError != 0) {
      // The data libcurl handed over on the resume ended the transfer (a
      // limit of the library's): it ends with that result, at once.
      SkiffDeferWork(request, SKIFF_DEFER_FAIL);
      return CURLE_OK;
   }
   if (rc == CURLE_BAD_FUNCTION_ARGUMENT) {
      // The transfer has no connection yet (the first driver pass has not
      // run): libcurl takes no pause state now, and the data callbacks
      // hold the caller's pause from the first byte.
      return CURLE_OK;
   }
   return rc;
}

// A side the caller resumes measures its rate afresh.  The window would
// otherwise span the paused time, and the throttle would let the member
// run far above its share until the average caught up (twice the group's
// limit in the second after a four-second pause).  The first data after
// the resume count as arriving at once, so they are held for their time
// at the share, as at the start of a transfer.
static void SkiffRestartRateWindow(SkiffRequest *request, uint32_t bit)
{
   SkiffTransferStats *stats =
      bit == CURLPAUSE_RECV ? &request->transfer.recvStats : &request->transfer.sendStats;
   stats->windowBytes = 0;
   stats->windowStart = 0;
   stats->bytesPerSecond = 0;
}

// Sets or clears one pause bit and hands the whole mask to libcurl.
// Returns libcurl's result; the mask is restored when libcurl refuses.
// Does not drive the multi handle (the caller does, once it is done with
// the request: the procedures libcurl runs may free it).
static CURLcode SkiffApplyPause(SkiffRequest *request, uint32_t bit, bool pause)
{
   uint32_t newMask =
      pause ? (request->transfer.pausedMask | bit) : (request->transfer.pausedMask & ~bit);
   SkiffRemoveResumeCallback(request);
   uint32_t oldMask = request->transfer.pausedMask;
   request->transfer.pausedMask = newMask;
   CURLcode rc = SkiffApplyPausedMask(request);
   if (rc != CURLE_OK) {
      request->transfer.pausedMask = oldMask;
   } else if ((oldMask & bit) != 0 && (newMask & bit) == 0) {
      SkiffRestartRateWindow(request, bit);
   }
   return rc;
}

// A successful resume goes on at once (outside libcurl only: inside, the
// deferred work drives it).
static void SkiffDriveAfterResume(void)
{
   if (!SkiffInsideCurl()) {
      SkiffDriveAllSockets();
   }
}

static bool SkiffPauseSide(SkiffRequest *request, uint32_t bit, bool pause)
{
   if (request == nullptr || request->transfer.curlHandle == nullptr) {
      return false;
   }
   CURLcode rc = SkiffApplyPause(request, bit, pause);
   SkiffGetCurrentTime(&request->transfer.lastActivityTime);
   if (rc == CURLE_OK && !pause) {
      SkiffDriveAfterResume();
   }
   return rc == CURLE_OK;
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_PauseRecvRequest(SkiffRequest *request, bool pause)
{
   SkiffApiScope gate;
   return SkiffPauseSide(request, CURLPAUSE_RECV, pause);
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_PauseSendRequest(SkiffRequest *request, bool pause)
{
   SkiffApiScope gate;
   return SkiffPauseSide(request, CURLPAUSE_SEND, pause);
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_KickRecvRequest(SkiffRequest *request)
{
   SkiffApiScope gate;
   static const char *const name = "Skiff_KickRecvRequest";
   if (request == nullptr) {
      return false;
   }
   Log("Skiff: Kicking request %p which currently has pausedMask = 0x%08x.\n",
       static_cast<void *>(request), request->transfer.pausedMask);
   if (request->transfer.curlHandle == nullptr) {
      Log("Skiff: %s: Failed to pause request %p.\n", name, static_cast<void *>(request));
      return false;
   }
   CURLcode rc = SkiffApplyPause(request, CURLPAUSE_RECV, true);
   SkiffGetCurrentTime(&request->transfer.lastActivityTime);
   if (rc != CURLE_OK) {
      Log("Skiff: %s: Failed to pause request %p.\n", name, static_cast<void *>(request));
      return false;
   }
   if (!(request->transfer.pausedMask & CURLPAUSE_RECV)) {
      Log("Skiff: %s: Request %p is still not paused after pausing.\n", name,
          static_cast<void *>(request));
   }
   rc = SkiffApplyPause(request, CURLPAUSE_RECV, false);
   SkiffGetCurrentTime(&request->transfer.lastActivityTime);
   if (rc != CURLE_OK) {
      Log("Skiff: %s: Failed to resume request %p.\n", name, static_cast<void *>(request));
      return false;
   }
   // The resumed transfer goes on at once (outside libcurl).  The request
   // is read after that pass: the gate holds whatever its procedures asked
   // for in it (a free, a shutdown) until this call returns.
   SkiffDriveAfterResume();
   bool stillPaused = (request->transfer.pausedMask & CURLPAUSE_RECV) != 0;
   if (stillPaused) {
      Log("Skiff: %s: Request %p is still paused after resuming.\n", name,
          static_cast<void *>(request));
   }
   return !stillPaused;
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_IsPaused(SkiffRequest *request, bool *recvPaused,
                                                       bool *sendPaused)
{
   SkiffApiScope gate;
   if (request == nullptr) {
      return false;
   }
   if (recvPaused != nullptr) {
      *recvPaused = (request->transfer.pausedMask & CURLPAUSE_RECV) != 0;
   }
   if (sendPaused != nullptr) {
      *sendPaused = (request->transfer.pausedMask & CURLPAUSE_SEND) != 0;
   }
   return true;
}
