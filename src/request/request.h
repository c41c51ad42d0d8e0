/*
 * request.h - the request record, and what the request folder offers the
 * others: its defaults, the extension options, starting a transfer,
 * kept easy handles, the checks of caller text, cancelling and freeing.
 */
#ifndef SKIFF_REQUEST_REQUEST_H
#define SKIFF_REQUEST_REQUEST_H

#include <cstddef>
#include <cstdint>

#include <curl/curl.h>

#include "skiff.h"
#include "util/util.h"
#include "bandwidth/bandwidth.h"
#include "core/core.h"
#include "core/request_life.h"
#include "transfer/transfer.h"

// The caller's settings: recorded by the creation, the option calls and
// the send, turned into libcurl options when a transfer starts.
struct SkiffRequestOptions {
   char *url;
   SkiffMethod method;
   uint32_t requestFlags;
   SkiffCookieJar *cookieJar;
   struct curl_slist *requestHeaders;
   SkiffSource *body;
   bool ownBody;
   uint32_t sendFlags;
   SkiffOnSentProc onSentProc;
   SkiffProgressProc sendProgressProc;
   SkiffProgressProc recvProgressProc;
   void *clientData;
   SkiffBandwidthGroup *bandwidthGroup;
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
   bool freshConnection;
   bool forbidReuse;
   // Settings refused before the start: the start fails the request with
   // SKIFF_ERROR_URL_MALFORMAT or SKIFF_ERROR_PROXY_INVALID instead of
   // sending anything.
   bool urlRefused;
   bool proxyRefused;

   // Extension options (extensions.cpp), turned into libcurl options at
   // every start.
   char *customMethod;   // owned; NULL: the method's own word
   char *acceptEncoding; // owned; NULL: nothing decoded
   SkiffHttpVersion httpVersion;
   bool multiplexWait;
   bool followRedirects;    // true at creation
   uint32_t maxRedirects;   // SKIFF_DEFAULT_MAX_REDIRECTS at creation
   uint32_t totalTimeoutMs; // 0: none
   uint64_t maxBodySize;    // 0: the defaults (see SkiffBodyLimit)
   // Host pins (Skiff_AddResolve), as libcurl connect-to entries; owned.
   struct curl_slist *connectTo;
   SkiffIpVersion ipVersion; // SKIFF_IP_VERSION_ANY at creation
};
// Frees everything the options own (and lets the cookie jar go: after the
// easy handle, which writes a file jar) and zeroes them.
void SkiffFreeRequestOptions(SkiffRequestOptions *options);

// The transfer while it runs: libcurl's handle, what the data callbacks
// measured and know, and what it registered with the host.  What one
// attempt learns (transferDone, bodySent, sendReportedAll, head,
// recvBodyBytes, the receive budget, recvHeld, recvBodySeen) is reset at
// every start by SkiffResetAttempt.
// What one attempt at the transfer learns as it goes, from nothing: reset
// whole by each start (SkiffResetAttempt), whatever an earlier send of the
// same request left.
struct SkiffTransferAttempt {
   // What the header callback knows of the response being read; reset by
   // each status line.
   struct {
      uint64_t bytes;         // header bytes of this response
      uint64_t transferBytes; // of every response of the transfer
      int32_t status;         // from the status line, 0 before one
      bool open;              // a status line came and no blank line yet
      bool chunked;           // Transfer-Encoding names chunked
      bool hasLength;
      int64_t length; // Content-Length, when hasLength
      bool hasRange;
      int64_t rangeStart; // Content-Range, when hasRange
      int64_t rangeEnd;
      uint64_t bodyBytes; // of this response, handed on
   } head;
   // Body bytes handed on (after decoding), for the body limit.
   uint64_t recvBodyBytes;
   // The receive budget (receive.cpp): the call into libcurl budgetBytes
   // counts in.
   uint64_t budgetEntry;
   uint64_t budgetBytes;
   bool recvHeld;     // the write callback has held data at least once
   bool recvBodySeen; // libcurl has offered response body data
   // libcurl has reported the transfer done; its delivery is on its way.
   bool transferDone;
   // The request and all of its body have gone out (see
   // SkiffUploadProgressCallback); sendReportedAll: the send progress
   // procedure has seen the body's full length.
   bool bodySent;
   bool sendReportedAll;
};

struct SkiffTransferProgress {
   CURL *curlHandle;
   bool inMulti;
   uint64_t lastProgressTime;
   SkiffTransferStats sendStats;
   SkiffTransferStats recvStats;
   uint32_t pausedMask;
   // What the transfer has registered with the host, each withdrawn only
   // when set (SkiffWithdrawTransferTimers): the periodic inactivity
   // check, a pending throttle resume, the turn budget's zero-delay resume
   // and the HTTP/2 wake-up (h2_redrive.cpp).
   bool inactivityArmed;
   bool throttleHeld;
   bool budgetHeld;
   bool h2RedrivePending;
   // The transfer reads in large steps (see SkiffChooseReadSize) and
   // counts in largeReadTransfers until its handle is released; that
   // handle is not kept for reuse.
   bool largeReads;
   // The transfer ran under the caller's TLS context procedure (see
   // SkiffSetTransferOptions): its handle is not kept for reuse, even when
   // the procedure has been removed since.
   bool privateTls;
   // The transfer runs in the private multi handle, on a connection of its
   // own (a TLS context procedure, or HTTP/2 without TLS where libcurl
   // cannot share it; see send.cpp).
   bool ownConnection;
   // The origin whose room the transfer holds, or, with originWaiting,
   // in whose queue the request waits (origins.cpp).
   struct SkiffOrigin *origin;
   bool originWaiting;
   // The easy handle holds only the options of a plain request
   // (SkiffIsPlainRequest): it is kept without a reset.
   bool plainHandle;
   // When the transfer started (for the total limit), and its last sign
   // of life (for the inactivity limits).
   uint64_t startTime;
   uint64_t lastActivityTime;
   // The body's length, asked of its source once at the start (0 without
   // a body).
   uint64_t bodyLength;
   // The caller's header lines without the secret ones, for requests a
   // redirect sends to another host (redirect_headers.cpp); NULL when no
   // line is secret.
   struct curl_slist *otherHostHeaders;
   SkiffTransferAttempt attempt;
};

// The request's places in the library's lists.  Written by core/ only
// (request_life.cpp, deferred.cpp, completion.cpp, origins.cpp); the
// other folders read the group link at most.
struct SkiffRequestLinks {
   // Linked in the pending queue or an origin's queue (queuePrev/Next).
   bool queued;
   SkiffRequest *queuePrev;
   SkiffRequest *queueNext;
   // Deferred work (SKIFF_DEFER_*) and the link of the deferred list.
   uint32_t deferredWork;
   bool deferredListed;
   SkiffRequest *deferredNext;
   // A completion is owed: the request is in the library's delivery
   // queue (deliveryPrev/deliveryNext), in the order the transfers ended;
   // deliverySeq says which pass of the delivery callback takes it.
   bool deliveryPending;
   SkiffRequest *deliveryPrev;
   SkiffRequest *deliveryNext;
   uint64_t deliverySeq;
   // The next member of the request's bandwidth group.
   SkiffRequest *bandwidthLink;
};

// What the transfer produced: the response's head and body and how it
// ended, handed to the caller at delivery.
struct SkiffRequestResult {
   // Received header lines, NUL-terminated one after the other in blocks
   // that never move (a line handed out stays valid until the request is
   // freed): a few allocations per response instead of two a line.
   SkiffHeaderBlock *responseHeaders; // oldest first
   SkiffHeaderBlock *responseHeadersTail;
   uint32_t numResponseHeaders;
   DynBuf recvBuf;
   SkiffRecvContentInfo recvContentInfo;
   CURLcode curlResult;
   SkiffErrorCode localError; // the library's own reason to end it
   // libcurl's message about a failure of the transfer (CURLOPT_ERRORBUFFER).
   char errorBuffer[CURL_ERROR_SIZE];
};

// One HTTP transfer: where it is in its life (phase, written by
// core/request_life.cpp only) and the state the caller sees, settings,
// progress, result and the library's links.
struct SkiffRequest {
   SkiffPhase phase;
   SkiffRequestState state;
   // Completions owed for sends (one send, one completion): checked at
   // the delivery.
   int32_t completionsOwed;
   SkiffRequestOptions options;
   SkiffTransferProgress transfer;
   SkiffRequestResult result;
   SkiffRequestLinks links;
};

#define SKIFF_DEFAULT_USER_AGENT      "Norvale-client"
#define SKIFF_INACTIVITY_CHECK_PERIOD 2000000
#define SKIFF_SOCKET_SEND_BUFFER      32800
// The largest announced body length reserved up front in the receive buffer.
#define SKIFF_RECV_RESERVE_MAX (INT64_C(8) * 1024 * 1024)
// libcurl's read size for a streamed, unthrottled body (its default is
// 16 KiB).  A 1 GiB loopback download reads in 0.29 s with this size
// against 0.43 s with 100 KiB (medians of 12); libcurl allocates it plus
// one byte per handle, which stays below glibc's default mmap threshold
// (128 KiB): 256 KiB read faster still but made every small streamed
// transfer map and trim its buffer (4-16 % slower at 100 in flight).
#define SKIFF_STREAM_READ_SIZE (127 * 1024)
// The most transfers that read in large steps at once; any further one
// reads with libcurl's default.  A slow transfer keeps the pages its
// largest read touched for its whole life (8 KiB more than with the
// default buffer per 20 KiB/s transfer, up to the whole buffer when the
// data pile up between reads), so thousands of them would hold that
// each; this bounds the large buffers to about 1 MiB in all, while one
// or a few bulk downloads still read in large steps.
#define SKIFF_LARGE_READ_TRANSFERS 8

// Extension options: defaults at creation, libcurl options at start,
// release with the request.
#define SKIFF_DEFAULT_MAX_REDIRECTS 30
void SkiffInitExtensionOptions(SkiffRequest *request); // on a zeroed request
void SkiffApplyExtensionOptions(SkiffRequest *request);
// True when every extension option has its default (what a kept plain
// handle holds); the error buffer is set on every start whatever it holds.
bool SkiffExtensionOptionsAreDefault(const SkiffRequest *request);
void SkiffSetErrorBuffer(SkiffRequest *request);
// The SKIFF_HTTP_VERSION_* value of a CURLINFO_HTTP_VERSION answer.
uint32_t SkiffHttpVersionFromCurl(long version);

// Sending.  Starts the transfer; on failure the request is back in
// SKIFF_STATE_IDLE and *code (if not NULL) tells why.
bool SkiffStartRequest(SkiffRequest *request, SkiffErrorCode *code = nullptr);
// The running libcurl breaks an HTTP/2 connection without TLS that a
// second transfer uses (send.cpp).
bool SkiffLibcurlBreaksH2c(void);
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

// Secret header lines (Authorization, Proxy-Authorization, Cookie and the
// caller's trace secrets) stay off requests that a redirect sends to
// another scheme, host or port; set at the start after the header list.
void SkiffSetRedirectHeaders(SkiffRequest *request);
void SkiffFreeRedirectHeaders(SkiffRequest *request);

// Cancelling and freeing.  Takes the easy handle out of the multi handle now; false (with a
// warning) if libcurl refuses.
bool SkiffRemoveFromMulti(SkiffRequest *request);
// Releases the request and all it owns, now.
void SkiffReleaseRequest(SkiffRequest *request);

#endif /* SKIFF_REQUEST_REQUEST_H */
