/*
 * request_life.h - where a request is in its life, and the one place that
 * moves it on: the phase, one function per edge, the end of a transfer,
 * and the pending queue.  docs/internals.md draws the diagram.
 */
#ifndef SKIFF_CORE_REQUEST_LIFE_H
#define SKIFF_CORE_REQUEST_LIFE_H

#include <cstdint>

#include "skiff.h"

struct SkiffRequestQueue;
struct SkiffTransferProgress;

// Where a request is.  Written by request_life.cpp only; the caller's
// SKIFF_STATE_* is kept in step there (and refined by the data callbacks
// while the transfer runs: sending, waiting, receiving).
enum SkiffPhase : uint8_t {
   SKIFF_PHASE_CREATED,   // never sent, or its start failed and the send said so
   SKIFF_PHASE_QUEUED,    // sent, waiting for the cap or for its origin
   SKIFF_PHASE_RUNNING,   // started: its transfer is being set up or is libcurl's
   SKIFF_PHASE_FINISHING, // its transfer ended; the completion is owed
   SKIFF_PHASE_DELIVERED, // the completion procedure was called
   SKIFF_PHASE_CANCELLED, // cancelled: no completion comes
   SKIFF_PHASE_RELEASED,  // freed by the caller, released once libcurl returns
};

// Why a transfer ends (SkiffEndTransfer).
enum SkiffEndReason : uint8_t {
   SKIFF_END_FINISHED,  // libcurl reported it done
   SKIFF_END_FAILED,    // the library failed it (its localError); libcurl must let it go
   SKIFF_END_TIMED_OUT, // the inactivity check ended it
   SKIFF_END_UNSTARTED, // it ended before it reached a multi handle
   SKIFF_END_CANCELLED, // the caller cancelled or freed it: nothing is delivered
};

// The edges.  Each checks the phase it leaves: a debug build asserts, a
// release build logs the request and leaves it as it is.
//   created -> running (or created/queued -> running for a queued one)
void SkiffLifeStart(SkiffRequest *request);
// What one attempt at the transfer learns (what libcurl reported, what
// went out, the response head, the receive budget) starts afresh here,
// at every start; the caller's options and the armed flags are not
// touched.
void SkiffResetAttempt(SkiffTransferProgress *transfer);
//   running -> created: a start that failed before anything was owed
void SkiffLifeStartFailed(SkiffRequest *request);
//   created/queued -> queued: linked in the pending queue or an origin's
void SkiffLifeEnqueue(SkiffRequestQueue *queue, SkiffRequest *after, SkiffRequest *request);
//   finishing -> delivered, just before the completion procedure runs
void SkiffLifeDeliver(SkiffRequest *request);
//   any -> released: freed while libcurl is on the stack
void SkiffLifeRelease(SkiffRequest *request);

// The library's own reason to end the running transfer (its localError,
// written here only): the transfer's callbacks stop it from then on, and
// its completion carries the code.  Not an edge: the phase moves when the
// transfer ends (SkiffEndTransfer).
void SkiffLifeStop(SkiffRequest *request, SkiffErrorCode code);
// The transfer must not go on: it ended, was cancelled or freed, failed
// by the library, or the library is shutting down.  Its data callbacks
// end it.
bool SkiffTransferStopped(const SkiffRequest *request);

// One send, one completion: noted at the send, undone when the send
// returns false, and checked (debug builds) at the delivery.
void SkiffLifeNoteSend(SkiffRequest *request);
void SkiffLifeNoteSendRefused(SkiffRequest *request);

// The one end of a transfer, whatever ends it, in this order: out of the
// multi handle (deferred while libcurl is on the stack), the cookie jar
// unshared, out of the bandwidth group, the request's timers withdrawn
// (those registered only), and the completion scheduled (not for
// SKIFF_END_CANCELLED).  code: the library's reason (0: libcurl's result
// stands).  False, with nothing done, when the request is not in a phase
// that ends this way or libcurl refused to let a finished or failed
// transfer go.
bool SkiffEndTransfer(SkiffRequest *request, SkiffEndReason reason, SkiffErrorCode code);
// Withdraws what the request registered with the host for its transfer:
// the inactivity check, the budget resume and the throttle resume, each
// only when registered.
void SkiffWithdrawTransferTimers(SkiffRequest *request);

// A bandwidth group's members, newest first, linked through
// links.bandwidthLink.  Unlink: false when the request is not a member.
void SkiffGroupLinkMember(SkiffBandwidthGroup *group, SkiffRequest *request);
bool SkiffGroupUnlinkMember(SkiffBandwidthGroup *group, SkiffRequest *request);
// Takes the newest member off the list; NULL when there is none.
SkiffRequest *SkiffGroupPopMember(SkiffBandwidthGroup *group);

// The pending queue (and the origins' queues, which share its links).
void SkiffQueueAppendRequest(SkiffRequest *request);
SkiffRequest *SkiffQueuePopRequest(void);
// Takes the request out of a queue it is linked in.
void SkiffQueueUnlink(SkiffRequestQueue *queue, SkiffRequest *request);
// Takes the request out of whichever queue holds it (nothing when none).
void SkiffQueueRemoveRequest(SkiffRequest *request);
// Starts queued requests in order while the cap allows (once libcurl has
// returned, when it is on the stack).
void SkiffStartQueuedRequests(void);

#endif /* SKIFF_CORE_REQUEST_LIFE_H */
