// A request's life: the phase and its edges, the one end of a transfer,
// and the pending queue.  Nothing else writes request->phase; the
// caller's SKIFF_STATE_* follows it here (the data callbacks refine it
// while the transfer runs).  See docs/internals.md for the diagram.
#include <cassert>

#include "core/request_life.h"
#include "flow/flow.h"
#include "request/request.h"

namespace {

const char *PhaseName(SkiffPhase phase)
{
   switch (phase) {
   case SKIFF_PHASE_CREATED:
      return "created";
   case SKIFF_PHASE_QUEUED:
      return "queued";
   case SKIFF_PHASE_RUNNING:
      return "running";
   case SKIFF_PHASE_FINISHING:
      return "finishing";
   case SKIFF_PHASE_DELIVERED:
      return "delivered";
   case SKIFF_PHASE_CANCELLED:
      return "cancelled";
   case SKIFF_PHASE_RELEASED:
      return "released";
   }
   return "unknown";
}

uint32_t Bit(SkiffPhase phase)
{
   return 1u << phase;
}

// The check of an edge: true when the request is in one of the phases
// `from` names.  Else a debug build stops here, and a release build logs
// the request and the edge and leaves the request as it is.
bool Leaves(const SkiffRequest *request, uint32_t from, const char *edge)
{
   if ((Bit(request->phase) & from) != 0) {
      return true;
   }
   Warning("Skiff: Request %p is %s: %s does not apply.\n", static_cast<const void *>(request),
           PhaseName(request->phase), edge);
   assert(!"a request left a phase it is not in");
   return false;
}

// Unshares the jar: a finished transfer neither reads nor writes it.
void UnshareCookieJar(SkiffRequest *request)
{
   if (request->transfer.curlHandle != nullptr && request->options.cookieJar != nullptr) {
      curl_easy_setopt(request->transfer.curlHandle, CURLOPT_SHARE, nullptr);
   }
}

// Out of the multi handle.  Inside a libcurl callback the handle leaves
// once libcurl has returned; until then the transfer's callbacks stop it
// (its phase says so).  False when libcurl refused.
bool Detach(SkiffRequest *request)
{
   if (request->transfer.curlHandle == nullptr || !request->transfer.inMulti) {
      return true;
   }
   if (SkiffInsideCurl()) {
      SkiffDeferWork(request, SKIFF_DEFER_DETACH);
      return true;
   }
   return SkiffRemoveFromMulti(request);
}

// A delivery on its way is called off.
void WithdrawDelivery(SkiffRequest *request)
{
   if (!request->links.deliveryPending) {
      return;
   }
   request->links.deliveryPending = false;
   SkiffRequest *prev = request->links.deliveryPrev;
   SkiffRequest *next = request->links.deliveryNext;
   request->links.deliveryPrev = request->links.deliveryNext = nullptr;
   if (libraryState == nullptr) {
      return;
   }
   (prev != nullptr ? prev->links.deliveryNext : libraryState->deliveryHead) = next;
   (next != nullptr ? next->links.deliveryPrev : libraryState->deliveryTail) = prev;
   if (libraryState->deliveryHead == nullptr) {
      libraryState->deliveryTimerRefused = false;
      SkiffDisarmDeliveryTimer();
   }
}

// The phases a transfer ends from, per reason.
uint32_t EndsFrom(SkiffEndReason reason)
{
   switch (reason) {
   case SKIFF_END_FINISHED:
   case SKIFF_END_FAILED:
   case SKIFF_END_TIMED_OUT:
      return Bit(SKIFF_PHASE_RUNNING);
   case SKIFF_END_UNSTARTED:
      return Bit(SKIFF_PHASE_CREATED) | Bit(SKIFF_PHASE_QUEUED) | Bit(SKIFF_PHASE_RUNNING);
   case SKIFF_END_CANCELLED:
      return Bit(SKIFF_PHASE_CREATED) | Bit(SKIFF_PHASE_QUEUED) | Bit(SKIFF_PHASE_RUNNING) |
             Bit(SKIFF_PHASE_FINISHING) | Bit(SKIFF_PHASE_CANCELLED) | Bit(SKIFF_PHASE_DELIVERED) |
             Bit(SKIFF_PHASE_RELEASED);
   }
   return 0;
}

} // namespace

void SkiffLifeStart(SkiffRequest *request)
{
   if (!Leaves(request, Bit(SKIFF_PHASE_CREATED) | Bit(SKIFF_PHASE_QUEUED), "start")) {
      return;
   }
   request->phase = SKIFF_PHASE_RUNNING;
   request->state = SKIFF_STATE_SENDING;
   SkiffResetAttempt(&request->transfer);
}

void SkiffResetAttempt(SkiffTransferProgress *transfer)
{
   transfer->attempt = {};
}

void SkiffLifeStartFailed(SkiffRequest *request)
{
   if (!Leaves(request, Bit(SKIFF_PHASE_RUNNING), "a failed start")) {
      return;
   }
   SkiffWithdrawTransferTimers(request);
   request->phase = SKIFF_PHASE_CREATED;
   request->state = SKIFF_STATE_IDLE;
}

void SkiffLifeEnqueue(SkiffRequestQueue *queue, SkiffRequest *after, SkiffRequest *request)
{
   if (!Leaves(request, Bit(SKIFF_PHASE_CREATED) | Bit(SKIFF_PHASE_QUEUED), "queueing")) {
      return;
   }
   SkiffRequest *next = after != nullptr ? after->links.queueNext : queue->head;
   request->links.queuePrev = after;
   request->links.queueNext = next;
   (after != nullptr ? after->links.queueNext : queue->head) = request;
   (next != nullptr ? next->links.queuePrev : queue->tail) = request;
   queue->count++;
   request->links.queued = true;
   request->phase = SKIFF_PHASE_QUEUED;
}

void SkiffLifeDeliver(SkiffRequest *request)
{
   if (!Leaves(request, Bit(SKIFF_PHASE_FINISHING), "a delivery")) {
      // Never delivered twice: out of the delivery queue all the same.
      WithdrawDelivery(request);
      return;
   }
   assert(request->completionsOwed == 1);
   request->completionsOwed--;
   WithdrawDelivery(request);
   SkiffWithdrawTransferTimers(request);
   request->phase = SKIFF_PHASE_DELIVERED;
   request->state = SKIFF_STATE_DONE;
}

void SkiffLifeRelease(SkiffRequest *request)
{
   SkiffEndTransfer(request, SKIFF_END_CANCELLED, SKIFF_ERROR_NONE);
   request->phase = SKIFF_PHASE_RELEASED;
}

bool SkiffTransferStopped(const SkiffRequest *request)
{
   return request->phase >= SKIFF_PHASE_FINISHING || request->result.localError != 0 ||
          (libraryState != nullptr && libraryState->shutdownPending);
}

void SkiffLifeStop(SkiffRequest *request, SkiffErrorCode code)
{
   request->result.localError = code;
}

void SkiffLifeNoteSend(SkiffRequest *request)
{
   assert(request->completionsOwed == 0);
   request->completionsOwed++;
}

void SkiffLifeNoteSendRefused(SkiffRequest *request)
{
   request->completionsOwed--;
}

void SkiffWithdrawTransferTimers(SkiffRequest *request)
{
   if (request->transfer.inactivityArmed) {
      request->transfer.inactivityArmed = false;
      SkiffRemoveTimer(SKIFF_POLL_PERIODIC, SkiffCheckInactivity, request);
   }
   SkiffRemoveBudgetResume(request);
   SkiffRemoveH2Redrive(request);
   SkiffRemoveResumeCallback(request);
}

bool SkiffEndTransfer(SkiffRequest *request, SkiffEndReason reason, SkiffErrorCode code)
{
   if (!Leaves(request, EndsFrom(reason), "the end of its transfer")) {
      return false;
   }
   const bool mustLetGo = reason == SKIFF_END_FINISHED || reason == SKIFF_END_FAILED;
   if (mustLetGo && request->transfer.inMulti && !SkiffRemoveFromMulti(request)) {
      return false; // libcurl goes on with it; its callbacks end it
   }
   if (request->links.queued) {
      SkiffQueueRemoveRequest(request);
   }
   Detach(request);
   UnshareCookieJar(request);
   SkiffLeaveBandwidthGroup(request->options.bandwidthGroup, request);
   SkiffWithdrawTransferTimers(request);
   if (code != SKIFF_ERROR_NONE) {
      SkiffLifeStop(request, code);
   }
   if (reason == SKIFF_END_CANCELLED) {
      WithdrawDelivery(request);
      // A completion owed is not owed any more.  Cancelling a request
      // delivered, or one freed inside libcurl (whose release, once
      // libcurl has returned, takes it out of the multi handle), leaves
      // its phase.
      request->completionsOwed = 0;
      if (request->phase != SKIFF_PHASE_DELIVERED && request->phase != SKIFF_PHASE_RELEASED) {
         request->phase = SKIFF_PHASE_CANCELLED;
      }
      request->state = SKIFF_STATE_DONE;
      return true;
   }
   if (reason == SKIFF_END_FINISHED) {
      request->transfer.attempt.transferDone = true;
   }
   if (reason == SKIFF_END_TIMED_OUT) {
      // The caller sees it done at once, as with a cancel.
      request->state = SKIFF_STATE_DONE;
   }
   request->phase = SKIFF_PHASE_FINISHING;
   SkiffScheduleCompletion(request);
   return true;
}

// ---------------------------------------------------------------------
// Bandwidth group members

void SkiffGroupLinkMember(SkiffBandwidthGroup *group, SkiffRequest *request)
{
   request->links.bandwidthLink = group->members;
   group->members = request;
}

bool SkiffGroupUnlinkMember(SkiffBandwidthGroup *group, SkiffRequest *request)
{
   for (SkiffRequest **place = &group->members; *place != nullptr;
        place = &(*place)->links.bandwidthLink) {
      if (*place == request) {
         *place = request->links.bandwidthLink;
         request->links.bandwidthLink = nullptr;
         return true;
      }
   }
   return false;
}

SkiffRequest *SkiffGroupPopMember(SkiffBandwidthGroup *group)
{
   SkiffRequest *member = group->members;
   if (member != nullptr) {
      group->members = member->links.bandwidthLink;
      member->links.bandwidthLink = nullptr;
   }
   return member;
}

// ---------------------------------------------------------------------
// The pending queue: requests waiting for the cap, oldest first, linked
// through the requests themselves (links.queuePrev/queueNext), so that a
// queued request costs its record and nothing more and leaves the queue
// in constant time.  An origin's queue (origins.cpp) shares the links.

void SkiffQueueAppendRequest(SkiffRequest *request)
{
   SkiffRequestQueue *queue = libraryState->pendingQueue;
   SkiffLifeEnqueue(queue, queue->tail, request);
}

void SkiffQueueUnlink(SkiffRequestQueue *queue, SkiffRequest *request)
{
   SkiffRequest *prev = request->links.queuePrev;
   SkiffRequest *next = request->links.queueNext;
   (prev != nullptr ? prev->links.queueNext : queue->head) = next;
   (next != nullptr ? next->links.queuePrev : queue->tail) = prev;
   request->links.queuePrev = request->links.queueNext = nullptr;
   request->links.queued = false;
   queue->count--;
}

SkiffRequest *SkiffQueuePopRequest(void)
{
   SkiffRequestQueue *queue = libraryState->pendingQueue;
   SkiffRequest *request = queue->head;
   if (request != nullptr) {
      SkiffQueueUnlink(queue, request);
   }
   return request;
}

void SkiffQueueRemoveRequest(SkiffRequest *request)
{
   if (!request->links.queued) {
      return;
   }
   if (request->transfer.originWaiting) {
      SkiffOriginUnwait(request);
   } else if (libraryState != nullptr && libraryState->pendingQueue != nullptr) {
      SkiffQueueUnlink(libraryState->pendingQueue, request);
   }
   request->links.queued = false;
}

void SkiffStartQueuedRequests(void)
{
   while (libraryState != nullptr && !libraryState->shutdownPending &&
          libraryState->pendingQueue->count > 0 &&
          SkiffPointerSetCount(libraryState->requests) < libraryState->maxOutstandingRequests) {
      if (SkiffInsideCurl()) {
         libraryState->drainPending = true;
         return;
      }
      SkiffRequest *request = SkiffQueuePopRequest();
      SkiffErrorCode code = SKIFF_ERROR_GENERIC;
      if (!SkiffStartRequest(request, &code)) {
         SkiffCompleteFailedStart(request, code);
      }
   }
}
