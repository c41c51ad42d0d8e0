// Work that libcurl cannot take while it is on the stack.
//
// libcurl marks its multi handle as "in a callback" around the data
// callbacks and refuses curl_multi_add_handle and curl_multi_remove_handle
// there; driving it again, resuming a transfer (which delivers held data
// at once) or freeing a handle it still uses would break the transfer it
// is in the middle of.  The caller's procedures run inside those callbacks,
// so an exported call made there (cancel, free, send, pause, resume, kick,
// shutdown) does what it can at once (states, flags, the queue, host
// registrations) and records the rest here: per request in deferredWork,
// library-wide in drainPending and shutdownPending.  The record is carried
// out by SkiffRunDeferredWork when the gate (gate.h) lets go of the host
// callback or exported call that entered libcurl, in the same turn.
#include <cstdlib>

#include "core/core.h"
#include "core/gate.h"
#include "flow/flow.h"
#include "request/request.h"

int32_t skiffCurlDepth = 0;

void SkiffDeferWork(SkiffRequest *request, uint32_t work)
{
   request->links.deferredWork |= work;
   if (request->links.deferredListed) {
      return;
   }
   request->links.deferredListed = true;
   request->links.deferredNext = nullptr;
   if (libraryState->deferredTail != nullptr) {
      libraryState->deferredTail->links.deferredNext = request;
   } else {
      libraryState->deferredHead = request;
   }
   libraryState->deferredTail = request;
}

void SkiffFailRequest(SkiffRequest *request, SkiffErrorCode code)
{
   if (SkiffTransferStopped(request)) {
      return;
   }
   SkiffLifeStop(request, code);
   SkiffDeferWork(request, SKIFF_DEFER_FAIL);
}

// The end of a transfer the library failed: completed like a finished
// one.  Nothing to do when it ended otherwise meanwhile (libcurl reported
// it finished, the caller cancelled it) or never reached libcurl (a start
// that stopped ends there).
static void SkiffFinishFailedTransfer(SkiffRequest *request)
{
   if (request->phase != SKIFF_PHASE_RUNNING || !request->transfer.inMulti) {
      return;
   }
   SkiffEndTransfer(request, SKIFF_END_FAILED, SKIFF_ERROR_NONE);
}

static SkiffRequest *SkiffTakeDeferred(void)
{
   SkiffRequest *request = libraryState->deferredHead;
   if (request != nullptr) {
      libraryState->deferredHead = request->links.deferredNext;
      if (libraryState->deferredHead == nullptr) {
         libraryState->deferredTail = nullptr;
      }
      request->links.deferredNext = nullptr;
   }
   return request;
}

// Carries out one request's work; false when the request was released.
// The request stays marked as listed meanwhile, so work recorded for it
// while this runs (libcurl calls its callbacks from curl_easy_pause) is
// taken in the next round here.
static bool SkiffRunRequestWork(SkiffRequest *request, bool *resumed)
{
   for (;;) {
      uint32_t work = request->links.deferredWork;
      request->links.deferredWork = 0;
      if (work == 0) {
         return true;
      }
      if (work & SKIFF_DEFER_FREE) {
         request->links.deferredListed = false;
         SkiffReleaseRequest(request);
         return false;
      }
      if (work & SKIFF_DEFER_DETACH) {
         if (request->transfer.inMulti) {
            SkiffRemoveFromMulti(request);
         }
      }
      if ((work & SKIFF_DEFER_FAIL) && !libraryState->shutdownPending) {
         SkiffFinishFailedTransfer(request);
      }
      if ((work & SKIFF_DEFER_PAUSE) && !libraryState->shutdownPending &&
          request->transfer.inMulti && !SkiffTransferStopped(request)) {
         CURLcode rc = curl_easy_pause(request->transfer.curlHandle, SkiffCurlPauseBits(request));
         if (rc == CURLE_OK) {
            *resumed = true;
         } else if (rc != CURLE_BAD_FUNCTION_ARGUMENT) {
            // libcurl holds no connection yet: the data callbacks hold a
            // caller pause themselves.  Anything else is a failure.
            Warning("Skiff: curl_easy_pause failed for request %p: %s.\n",
                    static_cast<void *>(request), curl_easy_strerror(rc));
         }
      }
   }
}

void SkiffRunDeferredWork(void)
{
   if (libraryState == nullptr || SkiffInsideCurl() || libraryState->runningDeferred) {
      return;
   }
   if (libraryState->deferredHead == nullptr && !libraryState->drainPending &&
       !libraryState->shutdownPending) {
      SkiffRetryRefusedRegistrations();
      return;
   }
   libraryState->runningDeferred = true;
   bool resumed = false;
   for (;;) {
      SkiffRequest *request = SkiffTakeDeferred();
      if (request != nullptr) {
         if (SkiffRunRequestWork(request, &resumed)) {
            request->links.deferredListed = false;
         }
         continue;
      }
      if (libraryState->shutdownPending) {
         SkiffShutdownNow();
         return; // the state record is gone
      }
      if (libraryState->drainPending) {
         libraryState->drainPending = false;
         SkiffStartQueuedRequests();
         continue;
      }
      if (resumed) {
         // A resumed transfer goes on in this turn, as a direct resume
         // would (the driver's own deferred work is taken by this loop).
         resumed = false;
         SkiffDriveAllSockets();
         if (libraryState == nullptr) {
            return;
         }
         continue;
      }
      break;
   }
   libraryState->runningDeferred = false;
   // Last: whatever the host refused is asked again each time control
   // leaves the library, not only from the retry timer, which the host
   // may refuse too.
   SkiffRetryRefusedRegistrations();
}
