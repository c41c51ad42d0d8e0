/*
 * internal.h - records and internal operations shared by the library's
 * subsystems.  Nothing here is exported.
 */
#ifndef SKIFF_CORE_INTERNAL_H
#define SKIFF_CORE_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include <curl/curl.h>

#include "platform/os.h"
#include "util/util.h"
#include "skiff.h"

// ---------------------------------------------------------------------
// Library state and lifecycle

struct SkiffRequestQueueNode {
   SkiffRequestQueueNode *next;
   SkiffRequest *request;
};

struct SkiffRequestQueue {
   SkiffRequestQueueNode *head;
   SkiffRequestQueueNode *tail;
   uint32_t count;
};

struct SkiffSocketWatch;


struct SkiffHeaderBlock {
   SkiffHeaderBlock *next;
   uint32_t lines;   // NUL-terminated lines in text
   size_t used;      // bytes of text in use
   size_t capacity;  // bytes of text
   char *Text() { return reinterpret_cast<char *>(this + 1); }
};
void SkiffFreeResponseHeaders(SkiffRequest *request);

// A kept easy handle.  `plain`: it still holds the options of a plain
// request (SkiffIsPlainRequest), so the next plain request only sets what
// is its own; any other handle was reset.
struct SkiffIdleHandle {
   CURL *easy;
   bool plain;
};

struct SkiffLibraryState {
   CURLM *multi;
   SkiffSocketWatch *sockets;
   HashTable *requests;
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
   uint64_t driverTimerDue;       // when libcurl wanted the driver to run
   SkiffRequest *refusedDeliveries; // linked through deliveryRetryNext
   bool retryTimerArmed;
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
// only where the caller holds no request pointer it uses afterwards: the
// work may free requests and shut the library down.
void SkiffRunDeferredWork(void);
// Ends a running transfer with code as its result (a host refusal): its
// callbacks stop at once, and it is detached and completed once libcurl is
// off the stack.
void SkiffFailRequest(SkiffRequest *request, SkiffErrorCode code);
// The transfer must not go on: cancelled, freed, failed by the library or
// the library shutting down.  Its data callbacks end it.
inline bool SkiffTransferStopped(const SkiffRequest *request);
// Starts queued requests in order while the cap allows.
void SkiffStartQueuedRequests(void);
// Retries the registrations the host refused.
void SkiffRetryRefusedRegistrations(void);
// Called when a registration was refused: arms the retry timer.
void SkiffNoteRefusedRegistration(void);
void SkiffForgetRefusedDelivery(SkiffRequest *request);
void SkiffWithdrawRetryTimer(void);
// Ends the library at once (the work of Skiff_Shutdown).
void SkiffShutdownNow(void);
// After a request left the table: once the library holds none, the
// connections a burst left in libcurl's cache are closed at the next turn
// of the host loop.
void SkiffNoteRequestFreed(void);
// How long libcurl may keep an idle connection for reuse, in seconds.
#define SKIFF_CONNECTION_MAX_IDLE 30L
// Requests held at once up to which the cache is left alone when the
// library holds none: a few connections kept for the next requests.
#define SKIFF_CONNECTIONS_KEPT_IDLE 16u

SkiffRequest *SkiffQueuePopRequest(void);
void SkiffQueueRemoveRequest(SkiffRequest *request);
void SkiffQueueAppendRequest(SkiffRequest *request);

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
};

// Client data of the driver timer.
#define SKIFF_DRIVER_TIMER_DATA (reinterpret_cast<void *>(static_cast<uintptr_t>(1)))

int SkiffCurlSocketCallback(CURL *easy, curl_socket_t socket, int what, void *userp,
                            void *socketp);
int SkiffCurlTimerCallback(CURLM *multi, long timeoutMs, void *userp);
// The host callback that drives libcurl (see pollloop.cpp for its client
// data), and the pass over every socket that the library runs itself.
void SKIFF_CALL SkiffDriveMulti(void *clientData);
void SkiffDriveAllSockets(void);
// Arms the driver timer with delay 0 (the next turn of the host loop).
void SkiffArmDriverTimer(void);
// Withdraws every socket watch and the driver timer, freeing the records.
void SkiffWithdrawHostRegistrations(void);

// ---------------------------------------------------------------------
// Bandwidth measurement

enum SkiffTransferDirection : int16_t {
   SKIFF_DIRECTION_UPLOAD = 0,
   SKIFF_DIRECTION_DOWNLOAD = 1,
};

struct SkiffTransferStats {
   uint64_t transferredBytes;
   uint64_t windowBytes;
   uint64_t bytesPerSecond;
   uint64_t windowStart;
   uint64_t lastUpdate;
};

void SkiffBandwidthReset(SkiffTransferStats *stats);
void SkiffBandwidthUpdate(SkiffTransferStats *stats, uint64_t transferredBytes);
// limit: the bytes per second in force for the direction, 0 for none.
void SkiffBandwidthTrimWindow(SkiffTransferStats *stats, uint64_t limit);
int64_t SkiffBandwidthGetDelay(SkiffBandwidthGroup *group, SkiffRequest *request,
                               SkiffTransferDirection direction);
// The throttle step of a data callback: true when the request's group holds
// this direction back, after the resume callback has been registered.
bool SkiffBandwidthHold(SkiffRequest *request, SkiffTransferDirection direction);
// The most bytes a data callback hands on at once in a throttled direction:
// a thirty-second of the member's share (at least 1), so that the piece let
// through after a hold, which the measurement sees only later, stays small
// against the limit.  SIZE_MAX without a limit.
size_t SkiffBandwidthPieceLimit(const SkiffRequest *request, SkiffTransferDirection direction);
// The limit of the request's group for the direction; 0 without one.
uint64_t SkiffBandwidthLimitOf(const SkiffRequest *request, SkiffTransferDirection direction);

struct SkiffBandwidthGroup {
   uint64_t uploadLimit;
   uint64_t downloadLimit;
   SkiffRequest *members;
};

// ---------------------------------------------------------------------
// Cookie jars

struct SkiffCookieJar {
   CURLSH *share;
   char *initialCookie;
   char *cookieFile;
   bool newSession;
   // Requests created with the jar and not yet freed; while there are any,
   // freeing the jar (by the caller, or the default jar by shutdown) only
   // marks it, and the last request to go releases it.
   uint32_t users;
   bool released;
};

// A request begins or ends using the jar (NULL accepted).
void SkiffCookieJarAcquire(SkiffCookieJar *jar);
void SkiffCookieJarRelease(SkiffCookieJar *jar);
// The jar's owner lets it go: freed now, or by its last user.
void SkiffCookieJarDiscard(SkiffCookieJar *jar);
SkiffCookieJar *SkiffCookieJarCreateInMemory(void);
void SkiffApplyCookieOptions(SkiffRequest *request);

// ---------------------------------------------------------------------
// The request

struct SkiffRequest {
   char *url;
   SkiffMethod method;
   uint32_t requestFlags;
   SkiffCookieJar *cookieJar;
   CURL *curlHandle;
   bool inMulti;
   struct curl_slist *requestHeaders;
   // Received header lines, NUL-terminated one after the other in blocks
   // that never move (a line handed out stays valid until the request is
   // freed): a few allocations per response instead of two a line.
   SkiffHeaderBlock *responseHeaders; // oldest first
   SkiffHeaderBlock *responseHeadersTail;
   uint32_t numResponseHeaders;
   SkiffRequestState state;
   SkiffSource *body;
   bool ownBody;
   DynBuf recvBuf;
   uint32_t sendFlags;
   SkiffOnSentProc onSentProc;
   SkiffProgressProc sendProgressProc;
   SkiffProgressProc recvProgressProc;
   uint64_t lastProgressTime;
   void *clientData;
   SkiffBandwidthGroup *bandwidthGroup;
   SkiffRequest *bandwidthLink;
   SkiffTransferStats sendStats;
   SkiffTransferStats recvStats;
   uint32_t pausedMask;
   // A throttle resume callback is pending with the host.
   bool throttleHeld;
   // The completion callback is registered and has not run: only then is
   // there one to withdraw.
   bool completionPending;
   // The transfer reads in large steps (see SkiffSetTransferOptions); its
   // handle is not kept for reuse.
   bool largeReads;
   // The transfer ran under the caller's TLS context procedure (see
   // SkiffSetTransferOptions): its handle is not kept for reuse, even when
   // the procedure has been removed since.
   bool privateTls;
   // The easy handle holds only the options of a plain request
   // (SkiffIsPlainRequest): it is kept without a reset.
   bool plainHandle;
   SkiffRecvContentInfo recvContentInfo;
   // What the header callback knows of the response being read; reset by
   // each status line.
   struct {
      uint64_t bytes;         // header bytes of this response
      uint64_t transferBytes; // of every response of the transfer
      int32_t status;         // from the status line, 0 before one
      bool open;              // a status line came and no blank line yet
      bool chunked;           // Transfer-Encoding names chunked
      bool hasLength;
      int64_t length;         // Content-Length, when hasLength
      bool hasRange;
      int64_t rangeStart;     // Content-Range, when hasRange
      int64_t rangeEnd;
   } head;
   SkiffAuthType authType;
   char *userName;
   char *password;
   char *userAgent;
   char *proxy;
   SkiffProxyType proxyType;
   SkiffAuthType proxyAuthType;
   char *proxyUserName;
   char *proxyPassword;
   bool sslManualVerification;
   SkiffSslCtxProc sslCtxProc;
   char *sslCAFile;
   char *sslCAPath;
   char *sslCrlFilePath;
   uint32_t connectTimeout;
   uint32_t inactivityTimeout[3];
   uint64_t lastActivityTime;
   CURLcode curlResult;
   // libcurl has reported the transfer done; its delivery is on its way.
   bool transferDone;
   // The request and all of its body have gone out (see
   // SkiffUploadProgressCallback); sendReportedAll: the send progress
   // procedure has seen the body's full length.
   bool bodySent;
   bool sendReportedAll;
   SkiffErrorCode localError;
   bool freshConnection;
   bool forbidReuse;
   // Settings refused before the start: the start fails the request with
   // SKIFF_ERROR_URL_MALFORMAT or SKIFF_ERROR_PROXY_INVALID instead of
   // sending anything.
   bool urlRefused;
   bool proxyRefused;
   int32_t readCallbackDepth;
   int32_t writeCallbackDepth;
   bool queued;

   // Extension options (extensions.cpp), turned into libcurl options at
   // every start.
   char *customMethod;          // owned; NULL: the method's own word
   char *acceptEncoding;        // owned; NULL: nothing decoded
   SkiffHttpVersion httpVersion;
   bool multiplexWait;
   bool followRedirects;        // true at creation
   uint32_t maxRedirects;       // SKIFF_DEFAULT_MAX_REDIRECTS at creation
   uint32_t totalTimeoutMs;     // 0: none
   // libcurl's message about a failure of the transfer (CURLOPT_ERRORBUFFER).
   char errorBuffer[CURL_ERROR_SIZE];
   // libcurl has offered response body data (the write callback ran).
   bool recvBodySeen;
   // Deferred work (SKIFF_DEFER_*) and the link of the deferred list.
   uint32_t deferredWork;
   bool deferredListed;
   SkiffRequest *deferredNext;
   // A completion is registered with the host, or waits for a retry.
   bool deliveryPending;
   bool deliveryRefused;
   SkiffRequest *deliveryRetryNext;
};

inline bool SkiffTransferStopped(const SkiffRequest *request)
{
   return request->state == SKIFF_STATE_DONE || request->localError != 0 ||
          (libraryState != nullptr && libraryState->shutdownPending);
}

#define SKIFF_DEFAULT_USER_AGENT "Norvale-client"
#define SKIFF_INACTIVITY_CHECK_PERIOD 2000000
#define SKIFF_SOCKET_SEND_BUFFER 32800
// The largest announced body length reserved up front in the receive buffer.
#define SKIFF_RECV_RESERVE_MAX (INT64_C(8) * 1024 * 1024)
// libcurl's read size for a streamed, unthrottled body (its default is
// 16 KiB).  A 1 GiB loopback download reads in 0.29 s with this size
// against 0.43 s with 100 KiB (medians of 12); libcurl allocates it plus
// one byte per handle, which stays below glibc's default mmap threshold
// (128 KiB): 256 KiB read faster still but made every small streamed
// transfer map and trim its buffer (4-16 % slower at 100 in flight).
#define SKIFF_STREAM_READ_SIZE (127 * 1024)

// Extension options: defaults at creation, libcurl options at start,
// release with the request.
#define SKIFF_DEFAULT_MAX_REDIRECTS 30
void SkiffInitExtensionOptions(SkiffRequest *request); // on a zeroed request
void SkiffApplyExtensionOptions(SkiffRequest *request);
// True when every extension option has its default (what a kept plain
// handle holds); the error buffer is set on every start whatever it holds.
bool SkiffExtensionOptionsAreDefault(const SkiffRequest *request);
void SkiffSetErrorBuffer(SkiffRequest *request);
void SkiffFreeExtensionOptions(SkiffRequest *request);
// The SKIFF_HTTP_VERSION_* value of a CURLINFO_HTTP_VERSION answer.
uint32_t SkiffHttpVersionFromCurl(long version);

// Completion.  A start from the queue that fails completes with this
// code through the normal delivery.
void SkiffCompleteFailedStart(SkiffRequest *request, SkiffErrorCode code);
// Sets a terminal state (or IDLE after a failed start) and ends what hangs
// on the running request: a delivery on its way is called off, and the
// inactivity check is withdrawn with the caller's limits.
void SkiffSetRequestState(SkiffRequest *request, SkiffRequestState state);
void SkiffCollectFinished(void);
void SkiffScheduleCompletion(SkiffRequest *request);
void SKIFF_CALL SkiffDeliverCompletion(void *clientData);

// Sending.  Starts the transfer; on failure the request is back in
// SKIFF_STATE_IDLE and *code (if not NULL) tells why.
bool SkiffStartRequest(SkiffRequest *request, SkiffErrorCode *code = nullptr);
// A kept easy handle, else a new one (NULL when out of memory); *plain
// tells whether it holds a plain request's options.
CURL *SkiffTakeEasyHandle(bool *plain);
// Takes the request's easy handle: kept for reuse when it may be, else
// cleaned up (which writes a file cookie jar).
void SkiffReleaseEasyHandle(SkiffRequest *request);
void SkiffFreeIdleEasyHandles(void);
// Back to libcurl's defaults, without the cookies it held.
void SkiffResetEasyHandle(CURL *easy);
int SkiffSetSockOpts(void *clientp, curl_socket_t socket, curlsocktype purpose);
// The libcurl value of a server or proxy authentication scheme.
unsigned long SkiffAuthTypeToCurl(SkiffAuthType authType);

// Caller text that would reach the wire: true, after a log line naming
// the caller and what was refused, when it holds CR or LF (a NUL cannot
// occur inside the C strings the interface takes).
bool SkiffRefuseLineBreaks(const char *text, const char *caller, const char *what);
// True when the URL, or its user name or password once decoded, holds a
// line break or another control character; logs once.
bool SkiffRefuseUrl(const char *url, const char *caller);

// Cancelling and freeing: the cancel steps shared with the time-out path.
// The detachment is deferred while libcurl is on the stack.
void SkiffDetachRunningRequest(SkiffRequest *request);
// Takes the easy handle out of the multi handle now; false (with a
// warning) if libcurl refuses.
bool SkiffRemoveFromMulti(SkiffRequest *request);
// Releases the request and all it owns, now.
void SkiffReleaseRequest(SkiffRequest *request);

// Data path.
// Counts a data callback in; warns when it is nested.  Returns the new depth.
int32_t SkiffEnterDataCallback(int32_t *depth, const char *name);
size_t SkiffHeaderCallback(char *buffer, size_t size, size_t nmemb, void *userdata);
size_t SkiffWriteCallback(char *data, size_t size, size_t nmemb, void *userdata);
size_t SkiffReadCallback(char *buffer, size_t size, size_t nmemb, void *userdata);
curlioerr SkiffIoctlCallback(CURL *handle, int command, void *userdata);
int SkiffUploadProgressCallback(void *clientp, curl_off_t dltotal, curl_off_t dlnow,
                                curl_off_t ultotal, curl_off_t ulnow);
int SkiffDebugCallback(CURL *handle, curl_infotype type, char *data, size_t size,
                       void *userdata);
void SKIFF_CALL SkiffCheckInactivity(void *clientData);
// Masks credentials in outgoing and incoming header text and in URLs.
char *SkiffTraceMaskHeaders(const char *text, curl_infotype type);
char *SkiffTraceMaskUrl(const char *url);
#define SKIFF_TRACE_MASK "********"
// A trace line of the library's own, through the same masking.
void SkiffTraceLog(const char *format, ...) SKIFF_PRINTF(1, 2);

// Sources.
size_t SkiffSourceGetLength(SkiffSource *source);

// Flow control.
void SKIFF_CALL SkiffResumeCallback(void *clientData);
void SkiffRemoveResumeCallback(SkiffRequest *request);
// Hands pausedMask to libcurl (deferred while libcurl is on the stack);
// the result of curl_easy_pause, CURLE_OK when deferred.
CURLcode SkiffApplyPausedMask(SkiffRequest *request);
// The pause bits handed to libcurl for the request's pausedMask.
int SkiffCurlPauseBits(const SkiffRequest *request);

// Bandwidth groups: leaving the group without carrying out deferred work.
void SkiffLeaveBandwidthGroup(SkiffBandwidthGroup *group, SkiffRequest *request);

// Proxy.
void SkiffSetProxyFromEnvironment(SkiffRequest *request);
void SkiffApplyProxyOptions(SkiffRequest *request);

// Registers a host timer (class set default, no lock).
int32_t SkiffRegisterTimer(uint32_t flags, SkiffPollCallback callback, void *clientData,
                           int64_t delay);
void SkiffRemoveTimer(uint32_t flags, SkiffPollCallback callback, void *clientData);

#endif /* SKIFF_CORE_INTERNAL_H */
