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

#include "core/gate.h"
#include "core/internal.h"

int32_t skiffCurlDepth = 0;

// Client data of the retry timer.
#define SKIFF_RETRY_TIMER_DATA (reinterpret_cast<void *>(static_cast<uintptr_t>(2)))
// A host that refused a registration is asked again after this delay.
#define SKIFF_RETRY_DELAY_US 10000

void SkiffDeferWork(SkiffRequest *request, uint32_t work)
{
   request->transfer.deferredWork |= work;
   if (request->transfer.deferredListed) {
      return;
   }
   request->transfer.deferredListed = true;
   request->transfer.deferredNext = nullptr;
   if (libraryState->deferredTail != nullptr) {
      libraryState->deferredTail->transfer.deferredNext = request;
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
   request->result.localError = code;
   SkiffDeferWork(request, SKIFF_DEFER_FAIL);
}

// The end of a transfer the library failed: out of the multi handle, and
// completed like a finished one.  Nothing to do when libcurl has reported
// it finished meanwhile (SkiffCollectFinished completed it).
static void SkiffFinishFailedTransfer(SkiffRequest *request)
{
   if (!request->transfer.inMulti || request->state == SKIFF_STATE_DONE) {
      return;
   }
   if (!SkiffRemoveFromMulti(request)) {
      return; // libcurl goes on with it; its callbacks end it
   }
   if (request->options.cookieJar != nullptr) {
      curl_easy_setopt(request->transfer.curlHandle, CURLOPT_SHARE, nullptr);
   }
   SkiffLeaveBandwidthGroup(request->options.bandwidthGroup, request);
   SkiffScheduleCompletion(request);
}

static SkiffRequest *SkiffTakeDeferred(void)
{
   SkiffRequest *request = libraryState->deferredHead;
   if (request != nullptr) {
      libraryState->deferredHead = request->transfer.deferredNext;
      if (libraryState->deferredHead == nullptr) {
         libraryState->deferredTail = nullptr;
      }
      request->transfer.deferredNext = nullptr;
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
      uint32_t work = request->transfer.deferredWork;
      request->transfer.deferredWork = 0;
      if (work == 0) {
         return true;
      }
      if (work & SKIFF_DEFER_FREE) {
         request->transfer.deferredListed = false;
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
      return;
   }
   libraryState->runningDeferred = true;
   bool resumed = false;
   for (;;) {
      SkiffRequest *request = SkiffTakeDeferred();
      if (request != nullptr) {
         if (SkiffRunRequestWork(request, &resumed)) {
            request->transfer.deferredListed = false;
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
}

void SkiffStartQueuedRequests(void)
{
   while (libraryState != nullptr && !libraryState->shutdownPending &&
          libraryState->pendingQueue->count > 0 &&
          HashTable_GetNumElements(libraryState->requests) < libraryState->maxOutstandingRequests) {
      if (SkiffInsideCurl()) {
         libraryState->drainPending = true;
         return;
      }
      SkiffRequest *request = SkiffQueuePopRequest();
      request->transfer.queued = false;
      SkiffErrorCode code = SKIFF_ERROR_GENERIC;
      if (!SkiffStartRequest(request, &code)) {
         SkiffCompleteFailedStart(request, code);
      }
   }
}

// ---------------------------------------------------------------------
// Registrations the host refused

static void SKIFF_CALL SkiffRetryCallback(void * /*clientData*/)
{
   SkiffApiScope gate;
   if (libraryState == nullptr) {
      return;
   }
   libraryState->retryTimerArmed = false;
   SkiffRetryRefusedRegistrations();
}

void SkiffNoteRefusedRegistration(void)
{
   if (libraryState == nullptr || libraryState->retryTimerArmed) {
      return;
   }
   // The retry timer is registered directly: a refusal of it is retried
   // at the next driver pass like the others.
   if (pollCallbackProc != nullptr &&
       pollCallbackProc(SKIFF_POLL_CLASS_DEFAULT, SKIFF_POLL_ONESHOT, SkiffRetryCallback,
                        SKIFF_RETRY_TIMER_DATA, SKIFF_POLL_TIMER, SKIFF_RETRY_DELAY_US,
                        nullptr) == 0) {
      libraryState->retryTimerArmed = true;
   }
}

void SkiffRetryRefusedRegistrations(void)
{
   if (libraryState == nullptr) {
      return;
   }
   bool refused = false;
   if (libraryState->driverTimerRefused) {
      uint64_t now = 0;
      SkiffGetCurrentTime(&now);
      uint64_t due = libraryState->driverTimerDue;
      int64_t delay = due > now ? static_cast<int64_t>(due - now) : 0;
      if (SkiffRegisterTimer(SKIFF_POLL_ONESHOT, SkiffDriveMulti, SKIFF_DRIVER_TIMER_DATA, delay) ==
          0) {
         libraryState->driverTimerRefused = false;
         libraryState->driverTimerArmed = true;
         libraryState->driverTimerDelay = delay;
      } else {
         refused = true;
      }
   }
   if (libraryState->deliveryTimerRefused && !SkiffArmDeliveryTimer()) {
      refused = true;
   }
   if (refused) {
      SkiffNoteRefusedRegistration();
   }
}

void SkiffWithdrawRetryTimer(void)
{
   if (libraryState != nullptr && libraryState->retryTimerArmed) {
      SkiffRemoveTimer(SKIFF_POLL_ONESHOT, SkiffRetryCallback, SKIFF_RETRY_TIMER_DATA);
      libraryState->retryTimerArmed = false;
   }
}
