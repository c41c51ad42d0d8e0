/*
 * core.h - what the library core offers the other folders: the library
 * state and its lifecycle, the pending queue, work deferred while libcurl
 * is on the stack, the bridge to the host's poll loop and its timers, and
 * completion.
 */
#ifndef SKIFF_CORE_CORE_H
#define SKIFF_CORE_CORE_H

#include <cstddef>
#include <cstdint>

#include <curl/curl.h>

#include "skiff.h"
#include "util/util.h"

struct SkiffSocketWatch;

// Requests waiting for the cap, oldest first, linked through the
// requests themselves (see request_life.cpp).
struct SkiffRequestQueue {
   SkiffRequest *head;
   SkiffRequest *tail;
   uint32_t count;
};

// A kept easy handle.  `plain`: it still holds the options of a plain
// request (SkiffIsPlainRequest), so the next plain request only sets what
// is its own; any other handle was reset.
struct SkiffIdleHandle {
   CURL *easy;
   bool plain;
};

struct SkiffLibraryState {
   // The shared multi handle, where requests share connections as libcurl
   // matches them, and the private one (made at its first use) for
   // requests with a TLS context procedure: it multiplexes nothing and
   // keeps no idle connection, so each of its transfers runs on a
   // connection of its own that no other transfer ever sees (send.cpp).
   CURLM *multi;
   CURLM *privateMulti;
   // When each multi handle (shared, private) wants its time-outs handled,
   // on the monotonic clock in microseconds; SKIFF_NO_DUE_TIME for none.
   // The one driver timer runs at the earlier.
   uint64_t timerDue[2];
   SkiffSocketWatch *sockets;
   SkiffPointerSet *requests;
   // Requests sent and cancelled before they started: in neither the table
   // nor a queue, yet freed by the shutdown like every request sent.
   SkiffPointerSet *cancelledUnstarted;
   bool shuttingDown;
   uint32_t maxOutstandingRequests;
   SkiffRequestQueue *pendingQueue;
   // The most requests started and not yet freed at one time; libcurl's
   // connection cache is kept at four times as many (see send.cpp).
   uint32_t mostRequests;
   // The most requests held at once since libcurl's connection cache was
   // last emptied, and whether the zero-delay callback that empties it is
   // registered (see SkiffNoteRequestFreed).
   uint32_t heldSinceIdle;
   bool idleCloseArmed;
   // The caller's cap on connections to one host (0: none), given to every
   // multi handle the library makes.
   uint32_t maxHostConnections;
   // Transfers to one HTTP/1.x origin at once (0: no limit), see
   // origins.cpp.
   uint32_t maxOriginConnections;
   // The driver timer is registered with the host (a fired one-shot is
   // not): only a registered one is removed.
   bool driverTimerArmed;
   int64_t driverTimerDelay; // microseconds, of the registered driver timer
   // Reset easy handles of freed requests, for the next starts: at most
   // as many as requests were held at once (mostRequests), so that a turn
   // that frees them all finds them again for the next ones.
   SkiffIdleHandle *idleHandles;
   uint32_t numIdleHandles;
   uint32_t idleHandlesCapacity;
   // Requests whose easy handle reads in large steps (see send.cpp), at
   // most SKIFF_LARGE_READ_TRANSFERS.
   uint32_t largeReadTransfers;
   // Work recorded while libcurl was on the stack (see deferred.cpp):
   // requests with deferredWork, oldest first, and the library-wide items.
   SkiffRequest *deferredHead;
   SkiffRequest *deferredTail;
   bool drainPending;    // queued requests to start
   bool shutdownPending; // Skiff_Shutdown was called
   bool runningDeferred; // SkiffRunDeferredWork is at work
   // Registrations the host refused, retried at the next driver pass and
   // from the retry timer.
   bool driverTimerRefused;
   uint64_t driverTimerDue; // when libcurl wanted the driver to run
   bool retryTimerArmed;
   // Completions owed, in the order their transfers ended, and the one
   // zero-delay callback that delivers them (see completion.cpp).
   SkiffRequest *deliveryHead;
   SkiffRequest *deliveryTail;
   bool deliveryTimerArmed;
   bool deliveryTimerRefused; // asked again with the other refusals
};

extern bool globalInitCalled;
extern bool curlGlobalInitDone;
extern bool traceEnabled;
extern SkiffLibraryState *libraryState;
extern SkiffCookieJar *defaultCookieJar;
extern SkiffPollCallbackProc pollCallbackProc;
extern SkiffPollCallbackRemoveProc pollCallbackRemoveProc;

// libcurl on the stack: the depth of the libcurl callbacks now running.
// Nothing that libcurl refuses inside its callbacks (adding or removing
// a transfer, pausing, driving, cleaning up) is called while it is above
// 0; such work is recorded instead and carried out by SkiffRunDeferredWork.
extern int32_t skiffCurlDepth;
inline bool SkiffInsideCurl(void)
{
   return skiffCurlDepth > 0;
}
// Counts one libcurl callback in for its lifetime.
struct SkiffCurlCallbackScope {
   SkiffCurlCallbackScope() { ++skiffCurlDepth; }
   ~SkiffCurlCallbackScope() { --skiffCurlDepth; }
   SkiffCurlCallbackScope(const SkiffCurlCallbackScope &) = delete;
   SkiffCurlCallbackScope &operator=(const SkiffCurlCallbackScope &) = delete;
};

// Work on one request that waits for libcurl to be off the stack.
#define SKIFF_DEFER_DETACH 0x1u // take the transfer out of the multi handle
#define SKIFF_DEFER_FAIL   0x2u // end the transfer with its localError
#define SKIFF_DEFER_PAUSE  0x4u // hand pausedMask to libcurl
#define SKIFF_DEFER_FREE   0x8u // release the request
void SkiffDeferWork(SkiffRequest *request, uint32_t work);
// Carries out the recorded work, unless libcurl is on the stack.  Called
// by the gate alone (gate.h), where no caller holds a request pointer it
// uses afterwards: the work may free requests and shut the library down.
void SkiffRunDeferredWork(void);
// Ends a running transfer with code as its result (a host refusal): its
// callbacks stop at once, and it is detached and completed once libcurl is
// off the stack.
void SkiffFailRequest(SkiffRequest *request, SkiffErrorCode code);
// Registrations the host refused (pollloop.cpp): retried from the retry
// timer, at every driver pass and whenever deferred work runs.
void SkiffRetryRefusedRegistrations(void);
// Called when a registration was refused: arms the retry timer.
void SkiffNoteRefusedRegistration(void);
void SkiffWithdrawRetryTimer(void);
// The last step of a host callback of the library's (not the delivery
// callback): completions owed whose delivery the host refused, together
// with the retry timer, are delivered now, since nothing registered would
// bring them.  Nothing when libcurl is on the stack.
void SkiffDeliverStranded(void);
// Ends the library at once (the work of Skiff_Shutdown).
void SkiffShutdownNow(void);
// After a request left the table: once the library holds none, the
// connections a burst left in libcurl's cache are closed at the next turn
// of the host loop.
void SkiffNoteRequestFreed(void);
// Gives the library's multi handle its connection cache (four times the
// most requests held at once) and the caller's cap on connections to one
// host; failures are logged.
void SkiffApplyConnectionLimits(void);
// How long libcurl may keep an idle connection for reuse, in seconds.
#define SKIFF_CONNECTION_MAX_IDLE 30L
// Requests held at once up to which the cache is left alone when the
// library holds none: a few connections kept for the next requests.
#define SKIFF_CONNECTIONS_KEPT_IDLE 16u

// The connection policy per origin (origins.cpp).  Transfers one origin
// runs at once over HTTP/2 (libcurl's default stream limit), and over
// HTTP/1.x by default (Skiff_SetMaxOriginConnections).
#define SKIFF_ORIGIN_STREAMS             100u
#define SKIFF_DEFAULT_ORIGIN_CONNECTIONS 6u
// True when the request's origin has room for one more transfer, which
// it then counts; else the request waits, queued, behind the others for
// that origin.
bool SkiffOriginAdmit(SkiffRequest *request);
// Whether the admitted request's transfer waits for a connection being
// set up (CURLOPT_PIPEWAIT), on its prepared handle.
void SkiffOriginSetMultiplexWait(SkiffRequest *request);
// The admitted request's transfer ended or never began: its origin has
// room again; the protocol its answer used is noted, and the requests
// waiting that now fit go to the front of the pending queue.
void SkiffOriginRelease(SkiffRequest *request);
// A status line of the admitted request's answer ("HTTP/2 200"): what
// protocol its origin speaks, noted at once, so that requests waiting for
// it need not wait for the end of the first transfer.
void SkiffOriginNoteStatusLine(SkiffRequest *request, const char *line, size_t length);
// Takes a waiting request out of its origin's queue.
void SkiffOriginUnwait(SkiffRequest *request);
// Shutdown: frees the requests waiting for an origin, and the records.
void SkiffOriginsFreeWaiting(void);

// ---------------------------------------------------------------------
// Host poll loop

// One per socket libcurl watches, in libraryState->sockets (newest first)
// and assigned to the socket in libcurl (its socketp).
struct SkiffSocketWatch {
   SkiffSocketWatch *next;
   SkiffSocketWatch *prev;
   curl_socket_t socket;
   CURL *easy;
   int what;
   bool privateMulti; // the socket is the private multi handle's
};

// The socket and timer data libcurl passes for the private multi handle;
// the shared one's is NULL.
#define SKIFF_PRIVATE_MULTI_DATA (reinterpret_cast<void *>(static_cast<uintptr_t>(1)))
#define SKIFF_NO_DUE_TIME        UINT64_MAX
// The multi handle a transfer runs in.
CURLM *SkiffMultiOf(const SkiffRequest *request);
// The private multi handle, made at the first call; NULL when libcurl
// gives none.
CURLM *SkiffPrivateMulti(void);

// Client data of the driver timer and of the delivery callback.
#define SKIFF_DRIVER_TIMER_DATA   (reinterpret_cast<void *>(static_cast<uintptr_t>(1)))
#define SKIFF_DELIVERY_TIMER_DATA (reinterpret_cast<void *>(static_cast<uintptr_t>(3)))

int SkiffCurlSocketCallback(CURL *easy, curl_socket_t socket, int what, void *userp, void *socketp);
int SkiffCurlTimerCallback(CURLM *multi, long timeoutMs, void *userp);
// The host callback that drives libcurl (see pollloop.cpp for its client
// data), and the pass over every socket that the library runs itself.
void SKIFF_CALL SkiffDriveMulti(void *clientData);
void SkiffDriveAllSockets(void);
// Arms the driver timer with delay 0 (the next turn of the host loop).
void SkiffArmDriverTimer(void);
// Withdraws every socket watch, the driver timer and the delivery
// callback, freeing the records.
void SkiffWithdrawHostRegistrations(void);

// Registers a host timer (class set default, no lock).
int32_t SkiffRegisterTimer(uint32_t flags, SkiffPollCallback callback, void *clientData,
                           int64_t delay);
void SkiffRemoveTimer(uint32_t flags, SkiffPollCallback callback, void *clientData);

// ---------------------------------------------------------------------
// Completion

// Completion.  A start from the queue that fails completes with this
// code through the normal delivery.
void SkiffCompleteFailedStart(SkiffRequest *request, SkiffErrorCode code);
// Ends the transfers libcurl reports done (SkiffEndTransfer).
void SkiffCollectFinished(void);
// Puts the request in the delivery queue (SkiffEndTransfer calls it).
void SkiffScheduleCompletion(SkiffRequest *request);
// The host callback that delivers the completions owed when it was
// registered, one by one in order (client data SKIFF_DELIVERY_TIMER_DATA).
void SKIFF_CALL SkiffDeliverCompletions(void *clientData);
// Registers the delivery callback when completions are owed and it is not
// registered; false when the host refused it.
bool SkiffArmDeliveryTimer(void);
// Withdraws the delivery callback (shutdown).
void SkiffDisarmDeliveryTimer(void);

#endif /* SKIFF_CORE_CORE_H */
