/*
 * skiff.h - a small asynchronous HTTP client library with a plain C ABI.
 *
 * Skiff owns no thread and never blocks.  The host application hands it two
 * functions of its own poll loop at initialisation (register a socket or
 * timer callback, remove one); everything after a send happens inside those
 * callbacks.  Finished requests are handed to the caller's completion
 * procedure, always from a zero-delay callback of the library's, never from
 * inside an exported call.
 *
 * Threads: every function here, and every host callback the library
 * registers, must run on one thread (the host's poll-loop thread) or be
 * serialised by the host.  Nothing is locked.
 *
 * Ownership in one line: the caller owns requests, responses, sources,
 * cookie jars and bandwidth groups and releases each with its own free or
 * delete call below; the library copies every text it is given.
 *
 * ABI policy: releases with the same SKIFF_VERSION_MAJOR keep the ABI.
 */
#ifndef SKIFF_H
#define SKIFF_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#define SKIFF_VERSION_MAJOR 1
#define SKIFF_VERSION_MINOR 0
#define SKIFF_VERSION_PATCH 0

/* SKIFF_EXTERN marks the exported functions; SKIFF_CALL is their calling
 * convention (the C default, cdecl, on every platform; names undecorated). */
#if defined(_WIN32)
#  define SKIFF_CALL __cdecl
#  if defined(SKIFF_BUILDING)
#    define SKIFF_EXTERN __declspec(dllexport)
#  elif defined(SKIFF_STATIC)
#    define SKIFF_EXTERN
#  else
#    define SKIFF_EXTERN __declspec(dllimport)
#  endif
#else
#  define SKIFF_CALL
#  if defined(SKIFF_BUILDING) && defined(__GNUC__)
#    define SKIFF_EXTERN __attribute__((visibility("default")))
#  else
#    define SKIFF_EXTERN
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Types and constants                                                 */
/* ------------------------------------------------------------------ */

/* One HTTP transfer with its settings and result.  Opaque. */
typedef struct SkiffRequest SkiffRequest;
/* A cookie jar shared by requests (in memory or backed by a file). */
typedef struct SkiffCookieJar SkiffCookieJar;
/* A bandwidth group holding the combined rates of its members. */
typedef struct SkiffBandwidthGroup SkiffBandwidthGroup;

/* Methods, fixed at creation. */
typedef uint32_t SkiffMethod;
#define SKIFF_METHOD_GET    0u
#define SKIFF_METHOD_POST   1u
#define SKIFF_METHOD_HEAD   2u
#define SKIFF_METHOD_DELETE 3u
#define SKIFF_METHOD_PUT    4u

/* Request states. */
typedef uint32_t SkiffRequestState;
#define SKIFF_STATE_IDLE      0u /* created, queued, or back after a failed start */
#define SKIFF_STATE_SENDING   1u /* started; request and body going out */
#define SKIFF_STATE_WAITING   2u /* whole body sent, no response data yet */
#define SKIFF_STATE_RECEIVING 3u /* response data arriving */
#define SKIFF_STATE_DONE      4u /* delivered, cancelled, timed out or freed */

/* Result codes of a delivered response.  Where a libcurl result passes
 * through unchanged the value equals libcurl's code. */
typedef uint32_t SkiffErrorCode;
#define SKIFF_ERROR_NONE                   0u  /* an HTTP error status is still success */
#define SKIFF_ERROR_UNSUPPORTED_PROTOCOL   1u
#define SKIFF_ERROR_URL_MALFORMAT          3u
#define SKIFF_ERROR_COULDNT_RESOLVE_PROXY  5u
#define SKIFF_ERROR_COULDNT_RESOLVE_HOST   6u
#define SKIFF_ERROR_COULDNT_CONNECT        7u
#define SKIFF_ERROR_HTTP_RETURNED_ERROR    22u
#define SKIFF_ERROR_OPERATION_TIMEDOUT     28u
#define SKIFF_ERROR_SSL_CONNECT_ERROR      35u
#define SKIFF_ERROR_TOO_MANY_REDIRECTS     47u
#define SKIFF_ERROR_TRANSFER               48u /* failure reading, writing, sending or receiving */
#define SKIFF_ERROR_SSL_SECURITY           49u /* certificate, cipher or TLS engine failure */
#define SKIFF_ERROR_INACTIVITY_TIMEOUT     51u /* inactive longer than its limit */
#define SKIFF_ERROR_PROXY_AUTH_REQUIRED    52u /* proxy answered the CONNECT with 407 */
#define SKIFF_ERROR_GENERIC                53u /* any other libcurl result; also a start
                                                  from the queue that libcurl refused */
#define SKIFF_ERROR_PROXY_INVALID          54u /* the proxy setting (NORVALE_HTTPSPROXY or
                                                  Skiff_SetProxy/Ex) cannot be used: nothing
                                                  was sent, not even directly */
#define SKIFF_ERROR_COOKIE_FILE            55u /* the jar's cookie file is a link, not a
                                                  regular file, not the user's, or writable
                                                  by others: nothing was sent */
#define SKIFF_ERROR_HEADER_TOO_LARGE       56u /* one response's header lines, trailers
                                                  included, passed SKIFF_HEADER_BUDGET
                                                  bytes, or a transfer's passed 20 times
                                                  that */
#define SKIFF_ERROR_INCOMPLETE_HEAD        57u /* the connection ended inside a response
                                                  head, before its blank line */
#define SKIFF_ERROR_HOST_REFUSED           58u /* the host's register procedure refused a
                                                  registration the request needed (a
                                                  socket watch, its resume timer after a
                                                  throttling delay, its inactivity check
                                                  when it started from the queue); only
                                                  this request ended */
#define SKIFF_ERROR_BODY_TOO_LARGE         59u /* the response body, counted after
                                                  decoding, passed the request's limit
                                                  (Skiff_SetMaxBodySize), or one piece
                                                  of an encoded body decoded to more
                                                  than SKIFF_DECODED_PIECE_MAX bytes */
#define SKIFF_ERROR_EMPTY_REPLY            60u /* the server closed the connection
                                                  without a byte of answer */
#define SKIFF_ERROR_ABORTED                61u /* ended by Skiff_AbortRequest (in
                                                  skiff.hpp: a callable of the request
                                                  threw) */

/* The header bytes one response may bring (status line, header lines and
 * trailers). */
#define SKIFF_HEADER_BUDGET (300u * 1024u)

/* Bits of the requestFlags argument of Skiff_CreateRequestEx. */
#define SKIFF_REQUEST_TCP_NODELAY  1u /* TCP_NODELAY on every socket of the request */
#define SKIFF_REQUEST_PROXY_TUNNEL 2u /* tunnel through an HTTP proxy (CONNECT) */

/* Bits of the sendFlags argument of Skiff_SendRequestEx. */
#define SKIFF_SEND_NO_RECV_BUFFER  1u /* content only offered to the receive
                                         progress procedure, never kept */

/* Authentication schemes for server and proxy credentials.  Any value
 * above 3 means any scheme libcurl offers. */
typedef int32_t SkiffAuthType;
#define SKIFF_AUTH_NONE   0
#define SKIFF_AUTH_BASIC  1
#define SKIFF_AUTH_DIGEST 2
#define SKIFF_AUTH_NTLM   3
#define SKIFF_AUTH_ANY    4

/* Proxy kinds. */
typedef uint32_t SkiffProxyType;
#define SKIFF_PROXY_NONE   0u
#define SKIFF_PROXY_HTTP   1u
#define SKIFF_PROXY_SOCKS4 2u
/* Extension beyond the base API: a SOCKS5 proxy without credentials; host
 * names are resolved locally and the proxy is handed the address. */
#define SKIFF_PROXY_SOCKS5 3u

/* The cookie-jar argument that selects the library-wide default jar. */
#define SKIFF_DEFAULT_COOKIE_JAR ((SkiffCookieJar *)1)

/* ------------------------------------------------------------------ */
/* The host poll loop                                                  */
/* ------------------------------------------------------------------ */

/*
 * The host hands Skiff_Init two functions of its poll loop, of the types
 * SkiffPollCallbackProc (register) and SkiffPollCallbackRemoveProc
 * (remove) below.  Ready-made pairs: skiff_uv.h (libuv), skiff_event.h
 * (libevent 2), skiff_glib.h (GLib) and skiff_asio.hpp (Boost.Asio).
 *
 * What the library registers.  Three sorts of registration, and no other:
 *
 *     sort              kind               flags                        info
 *     one-shot timer    SKIFF_POLL_TIMER   SKIFF_POLL_ONESHOT           delay, microseconds
 *     periodic timer    SKIFF_POLL_TIMER   SKIFF_POLL_PERIODIC          period, microseconds
 *     socket watch      SKIFF_POLL_SOCKET  SKIFF_POLL_SOCKET_READABLE   the socket
 *                                          or SKIFF_POLL_SOCKET_WRITABLE
 *
 * A delay is 0 or more and may be beyond 32 bits (libcurl may ask for
 * hours); a socket is a curl_socket_t widened without sign.  classSet is
 * always SKIFF_POLL_CLASS_DEFAULT and lock always NULL: neither carries
 * any information today, and a host may ignore both.  Of the flag bits,
 * SKIFF_POLL_FLAG_PERIODIC means "fires again and again until removed"
 * (set in both socket values), SKIFF_POLL_FLAG_READABLE and
 * SKIFF_POLL_FLAG_WRITABLE tell the two socket values apart, and the bits
 * of SKIFF_POLL_FLAG_RESERVED carry no information; compare the whole
 * value with the four SKIFF_POLL_ names.
 *
 * The key.  A registration is identified by its key, the five arguments
 * (classSet, flags, callback, clientData, kind) that remove takes too.
 * One fd is watched for reading and for writing at once: the library
 * registers the same callback and client data under both socket flags, as
 * two registrations removed one by one; when the fd is ready both ways
 * in one turn, both are called.
 *
 * A duplicate key: registering a key that is registered replaces that
 * registration, never adds a second one.  A timer is re-armed with the
 * new delay, counted from the new call; a socket watch is pointed at the
 * new socket (the same socket: nothing changes).
 *
 * What the host guarantees:
 *   - Callbacks run on the loop's thread, never from inside register or
 *     remove.  A delay of 0 runs the callback at a later turn of the loop,
 *     after the code that registered it has returned, also when that code
 *     is another callback.  No timer fires before its delay has passed.
 *   - A one-shot timer is unlinked before it is called: when its callback
 *     runs the key is not registered any more, so the callback may
 *     register the same key again (a new registration, which fires in its
 *     own right), and a removal of the key from there does nothing.
 *   - A periodic timer fires every period, and a socket watch whenever its
 *     socket is ready that way (again at every turn while it stays ready,
 *     and also on an error or hang-up of the socket), until removed.
 *   - Removing a key that is not registered does nothing.  Removing a
 *     registration, from anywhere, also from inside a callback of the same
 *     turn or its own, guarantees that it is not called again, even when
 *     it was already due in that turn.
 *
 * Refusals.  register returns 0 for success; any other value refuses the
 * registration, which then holds nothing in the host (the shipped adapters
 * return -1 for a call outside the table above or when their loop refuses
 * a resource).  Remove never fails.  A refusal never stops the library,
 * and it is logged.  A refused socket watch, resume timer (after a
 * throttling delay) or inactivity check ends only the request concerned:
 * its completion says SKIFF_ERROR_HOST_REFUSED, or, when the send itself
 * started the request, Skiff_SendRequest returns false; the request keeps
 * its settings (a limit included) for a later send.  A refused driver
 * timer or completion is asked for again at the next driver pass, when the
 * library next acts on a call, and from a one-shot retry timer (10 ms), so
 * the completion still comes, once; a host that refuses the retry timer
 * too gets the completion at the end of the library's callback in which
 * it refused them.
 *
 * Idle.  The library removes everything it registered once it holds
 * nothing to do: when every request it was given has been delivered or
 * cancelled, and freed, no timer or watch of the library is left in the
 * host, and Skiff_Shutdown removes everything at once.  A loop that runs
 * until nothing is registered therefore returns by itself.
 *
 * Every call of the two functions is made on the loop's thread, from an
 * exported function or from a callback of the loop.
 *
 * Memory.  Which failures to allocate end the process, and which end
 * less:
 *   - The library's own records, copies, buffers and tables (requests,
 *     sources, responses, header lines, socket records, jars, groups)
 *     come from allocators that never return empty-handed: when the
 *     system refuses one, the library logs "Skiff: out of memory ..." at
 *     SKIFF_LOG_PANIC and aborts the process.  The receive buffer of a
 *     kept body is the exception: a refused growth fails that transfer.
 *   - libcurl's allocations fail only the transfer concerned, with
 *     SKIFF_ERROR_GENERIC ("Out of memory" in errorDetail), or the start
 *     (Skiff_SendRequest false, or the completion of a queued request).
 *     When libcurl runs out of memory inside its multi handle it may lose
 *     track of a transfer's socket, so every transfer then running ends
 *     that way rather than wait for nothing.
 *   - The shipped adapters never throw and never abort on their own: one
 *     that cannot allocate for a registration refuses it (-1), holds
 *     nothing for it and leaves the socket open.  Their loops may abort:
 *     libuv does when it cannot grow its table of watched descriptors,
 *     GLib whenever g_malloc fails.
 *   - A proxy value that cannot be parsed for want of memory is refused
 *     (SKIFF_ERROR_PROXY_INVALID), never dropped.
 */

#define SKIFF_POLL_CLASS_DEFAULT   1u

/* Flag bits. */
#define SKIFF_POLL_FLAG_PERIODIC   0x001u /* fires until removed */
#define SKIFF_POLL_FLAG_READABLE   0x004u /* socket: the readable watch */
#define SKIFF_POLL_FLAG_WRITABLE   0x008u /* socket: the writable watch */
#define SKIFF_POLL_FLAG_RESERVED   0x110u /* set in both socket values; no information */

/* The four flag values the library passes. */
#define SKIFF_POLL_ONESHOT         0x000u /* timer: fire once, then gone */
#define SKIFF_POLL_PERIODIC        SKIFF_POLL_FLAG_PERIODIC /* timer: every period */
#define SKIFF_POLL_SOCKET_READABLE (SKIFF_POLL_FLAG_RESERVED | SKIFF_POLL_FLAG_READABLE | \
                                    SKIFF_POLL_FLAG_PERIODIC) /* 0x115 */
#define SKIFF_POLL_SOCKET_WRITABLE (SKIFF_POLL_FLAG_RESERVED | SKIFF_POLL_FLAG_WRITABLE | \
                                    SKIFF_POLL_FLAG_PERIODIC) /* 0x119 */

/* Registration kinds. */
#define SKIFF_POLL_TIMER  1u
#define SKIFF_POLL_SOCKET 2u

/* A callback the library registers with the host. */
typedef void (SKIFF_CALL *SkiffPollCallback)(void *clientData);

/* Registers callback(clientData) under the key (classSet, flags, callback,
 * clientData, kind), with info the delay, period or socket (see "The host
 * poll loop" above).  Returns 0, or any other value to refuse. */
typedef int32_t (SKIFF_CALL *SkiffPollCallbackProc)(uint32_t classSet, uint32_t flags,
                                                    SkiffPollCallback callback,
                                                    void *clientData, uint32_t kind,
                                                    int64_t info, void *lock);
/* Removes the registration of the key; nothing if it is not registered. */
typedef void (SKIFF_CALL *SkiffPollCallbackRemoveProc)(uint32_t classSet, uint32_t flags,
                                                       SkiffPollCallback callback,
                                                       void *clientData, uint32_t kind);

/* ------------------------------------------------------------------ */
/* Records the caller sees                                             */
/* ------------------------------------------------------------------ */

/* The result of a finished request, handed to the completion procedure.
 * The caller owns it and frees it with Skiff_FreeResponse, independently
 * of the request. */
typedef struct SkiffResponse {
   SkiffErrorCode errorCode;  /* library result code */
   int32_t responseCode;      /* HTTP status of the last response, 0 if none */
   char *content;             /* received content plus one NUL; never NULL */
   char *effectiveURL;        /* last URL used (after redirects), or NULL */
   /* Fields below are extensions beyond the base API; more may follow at
    * the end (the library allocates the record, so that keeps the ABI). */
   uint64_t contentSize;      /* bytes in content, not counting the NUL
                                 added after them (content may hold NULs) */
   char *errorDetail;         /* NULL when errorCode is SKIFF_ERROR_NONE;
                                 else one line saying what failed: libcurl's
                                 own message when it gave one (e.g. "Empty
                                 reply from server"), else
                                 Skiff_ErrorText(errorCode).  Freed with the
                                 response. */
   uint32_t httpVersion;      /* SKIFF_HTTP_VERSION_1_0, _1_1, _2 or _3 of
                                 the last response; 0 when none arrived */
} SkiffResponse;

/* Content-Length and Content-Range of the response, as parsed so far.
 * -1 stands for a value no header has given (rangeStart starts at 0). */
typedef struct SkiffRecvContentInfo {
   int64_t totalLength;   /* after the "/" of Content-Range */
   int64_t contentLength; /* Content-Length */
   int64_t rangeStart;    /* first byte of Content-Range */
   int64_t rangeEnd;      /* last byte of Content-Range */
} SkiffRecvContentInfo;

/* Operations of a body source.  read stores at most size * nmemb bytes
 * and returns how many, 0 at the end of the body, (size_t)-1 to abort the
 * transfer; rewind makes the next read start at the first byte (false if
 * it cannot); length returns the total size, which must not change while
 * a request uses the source; destroy (may be NULL) releases privateData. */
typedef struct SkiffSourceOps {
   size_t (SKIFF_CALL *read)(void *privateData, void *buffer, size_t size, size_t nmemb);
   bool (SKIFF_CALL *rewind)(void *privateData);
   size_t (SKIFF_CALL *length)(void *privateData);
   void (SKIFF_CALL *destroy)(void *privateData);
} SkiffSourceOps;

/* A body source: an operations table (not owned, must outlive the
 * source) and private data handed to every operation. */
typedef struct SkiffSource {
   const SkiffSourceOps *ops;
   void *privateData;
} SkiffSource;

/* ------------------------------------------------------------------ */
/* Caller procedures                                                   */
/* ------------------------------------------------------------------ */

/* Completion: called once per sent request, from a zero-delay host
 * callback of the library's.  Requests whose transfers end in the same
 * turn of the host loop share one such callback and get their completions
 * one after the other, in the order the transfers ended; a request freed
 * or cancelled by an earlier completion of the same callback gets none.
 * It owns the response and may free the request, send others, or shut the
 * library down. */
typedef void (SKIFF_CALL *SkiffOnSentProc)(SkiffRequest *request,
                                           SkiffResponse *response,
                                           void *clientData);

/* Progress of one direction.  For the receive direction dataSize and data
 * are the bytes of this call (valid only during it); for the send
 * direction 0 and NULL.  elapsed is microseconds since the previous report
 * in either direction (or since the send).  Return false to pause the
 * direction; it stays paused until resumed with Skiff_PauseRecvRequest /
 * Skiff_PauseSendRequest.
 *
 * Calls from inside the library's callbacks.  The progress procedures,
 * the operations of a caller's source and the TLS context procedure run
 * inside libcurl.  Every exported function may be called from them, on
 * this request or any other; what libcurl cannot do at that moment is
 * carried out as soon as libcurl has returned, in the same loop turn, with
 * the same result for the caller:
 *   - Skiff_CancelRequest: the request never gets its completion; its
 *     transfer stops at once (a request cancelled from its own receive
 *     procedure keeps none of the bytes of that call, and no more follow).
 *   - Skiff_FreeRequest: the pointer is invalid on return, as always; the
 *     library releases the request once libcurl has let go of it.  Also
 *     allowed for the request whose procedure is running.
 *   - Skiff_SendRequest(Ex): returns true; the request starts in queue
 *     order (behind requests already waiting) once libcurl has returned.
 *   - Skiff_PauseRecvRequest / Skiff_PauseSendRequest / Skiff_KickRecvRequest:
 *     Skiff_IsPaused tells the new state at once; a pause holds from the
 *     next byte of the side, a resume or kick lets the transfer go on once
 *     libcurl has returned.
 *   - Skiff_SetMaxHostConnections: returns true; the cap reaches libcurl
 *     once it has returned, before any request sent meanwhile starts.
 *   - Skiff_Shutdown: no procedure of the caller runs again, every
 *     transfer stops and Skiff_IsInited is false at once; the library ends
 *     once libcurl has returned (Skiff_Init succeeds again from then on,
 *     not inside the same procedure).
 * The completion procedure runs outside libcurl: everything there takes
 * effect at once. */
typedef bool (SKIFF_CALL *SkiffProgressProc)(SkiffRequest *request, uint32_t dataSize,
                                             const void *data, uint64_t elapsed,
                                             uint64_t transferredBytes,
                                             uint64_t bytesPerSecond, void *clientData);

/* Releases the caller's buffer of a memory source. */
typedef void (SKIFF_CALL *SkiffMemorySourceFreeProc)(void *data);

/* Called with libcurl's TLS context (an OpenSSL SSL_CTX here) each time
 * TLS is set up for the request. */
typedef void (SKIFF_CALL *SkiffSslCtxProc)(SkiffRequest *request, void *sslContext,
                                           void *clientData);

/* ------------------------------------------------------------------ */
/* Lifecycle                                                           */
/* ------------------------------------------------------------------ */

/* Extension beyond the base API: lets libcurl's TLS engine write session
 * secrets to the file SSLKEYLOGFILE names (for debugging with a packet
 * capture).  Off by default: the variable is hidden from libcurl while
 * the library initialises libcurl's global state.  Takes effect at that
 * initialisation (Skiff_GlobalInit, or Skiff_Init when the host did not
 * call it); a host that initialises libcurl itself decides on its own. */
SKIFF_EXTERN void SKIFF_CALL Skiff_EnableTlsKeyLog(bool enable);

/* Initialises libcurl's global state; the host then owns it and ends it
 * with Skiff_GlobalCleanup.  Optional. */
SKIFF_EXTERN bool SKIFF_CALL Skiff_GlobalInit(void);
/* Ends libcurl's global state if Skiff_GlobalInit began it; after
 * Skiff_GlobalInit the library never ends it itself.  Call it after
 * Skiff_Shutdown: while the library is initialised it is refused (with a
 * log line), since the library's handles still use that state. */
SKIFF_EXTERN void SKIFF_CALL Skiff_GlobalCleanup(void);

/* Initialises the library on the host's poll loop, without a cap on the
 * requests held.  False on failure, when already initialised, or (with a
 * log line) when either procedure is NULL. */
SKIFF_EXTERN bool SKIFF_CALL Skiff_Init(SkiffPollCallbackProc pollCallbackProc,
                                        SkiffPollCallbackRemoveProc pollCallbackRemoveProc);
/* As Skiff_Init, with a cap on the requests held by the library (started
 * and not yet freed); further sends wait in a first-in first-out queue.
 * A request waiting for room at its origin (Skiff_SetMaxOriginConnections)
 * is not started, and does not count against the cap. */
SKIFF_EXTERN bool SKIFF_CALL Skiff_InitEx(SkiffPollCallbackProc pollCallbackProc,
                                          SkiffPollCallbackRemoveProc pollCallbackRemoveProc,
                                          uint32_t maxOutstandingRequests);
/* True between a successful initialisation and the shutdown. */
SKIFF_EXTERN bool SKIFF_CALL Skiff_IsInited(void);
/* Frees every request ever sent (started or queued) without a callback,
 * then the default cookie jar.  Pointers to those requests become invalid. */
SKIFF_EXTERN void SKIFF_CALL Skiff_Shutdown(void);

/* ------------------------------------------------------------------ */
/* Requests                                                            */
/* ------------------------------------------------------------------ */

/* Creates a request.  url is copied; method below 5; cookieJar NULL,
 * SKIFF_DEFAULT_COOKIE_JAR or a jar of the caller's; header one complete
 * header line or NULL (copied); body the text sent by POST/PUT ("" for
 * none), copied.  NULL for a NULL url or a bad method. */
SKIFF_EXTERN SkiffRequest *SKIFF_CALL Skiff_CreateRequest(const char *url, SkiffMethod method,
                                                          SkiffCookieJar *cookieJar,
                                                          const char *header,
                                                          const char *body);
/* As Skiff_CreateRequest, with a CA bundle file and/or a CA directory
 * (NULL or "" for none; copied). */
SKIFF_EXTERN SkiffRequest *SKIFF_CALL Skiff_CreateRequestWithSSL(
   const char *url, SkiffMethod method, SkiffCookieJar *cookieJar, const char *header,
   const char *body, const char *sslCAFile, const char *sslCAPath);
/* As above with SKIFF_REQUEST_* flags and a body source.  The source stays
 * the caller's and must outlive the request; NULL only for GET, HEAD and
 * DELETE. */
SKIFF_EXTERN SkiffRequest *SKIFF_CALL Skiff_CreateRequestEx(
   const char *url, SkiffMethod method, uint32_t requestFlags, SkiffCookieJar *cookieJar,
   const char *header, SkiffSource *bodySource, const char *sslCAFile,
   const char *sslCAPath);

/* ------------------------------------------------------------------ */
/* Request options (set between creation and sending; texts copied)    */
/* ------------------------------------------------------------------ */

/* Appends one header line, used unchanged.  False for NULL arguments. */
SKIFF_EXTERN bool SKIFF_CALL Skiff_AppendRequestHeader(SkiffRequest *request,
                                                       const char *header);
/* Appends "Range:bytes=start-(start+size-1)", or "Range:bytes=start-" for
 * a size of 0 or below. */
SKIFF_EXTERN bool SKIFF_CALL Skiff_AppendRangeRequestHeader(SkiffRequest *request,
                                                            int64_t start, int64_t size);
/* Server credentials; applied only when authType is not SKIFF_AUTH_NONE
 * and both texts are given.  A negative authType is ignored. */
SKIFF_EXTERN void SKIFF_CALL Skiff_SetRequestNameAndPassword(SkiffRequest *request,
                                                             SkiffAuthType authType,
                                                             const char *userName,
                                                             const char *password);
/* NULL restores the default "Norvale-client". */
SKIFF_EXTERN void SKIFF_CALL Skiff_SetUserAgent(SkiffRequest *request, const char *userAgent);
/* Connection-phase limit in seconds; 0 keeps libcurl's default. */
SKIFF_EXTERN void SKIFF_CALL Skiff_SetConnectTimeout(SkiffRequest *request, uint32_t seconds);
/* The next start opens a new connection (one-shot). */
SKIFF_EXTERN void SKIFF_CALL Skiff_SetFreshConnection(SkiffRequest *request);
/* Every start closes its connection after the transfer. */
SKIFF_EXTERN void SKIFF_CALL Skiff_ForbidReuse(SkiffRequest *request);
/* CRL file, used with a CA file or path; NULL or "" clears it. */
SKIFF_EXTERN void SKIFF_CALL Skiff_SetSslCrlFilePath(SkiffRequest *request, const char *path);
/* Procedure called with the TLS context; NULL removes it.  A request sent
 * with a procedure trusts only what its procedure and TLS settings allow:
 * it always opens a connection of its own (its redirects too), never
 * resumes or stores a TLS session, and closes the connection when it
 * ends, so that no other request (with another procedure or none) reuses
 * a connection or session verified under different rules, or takes an
 * HTTP/2 stream on it, and it uses none of theirs: such requests run
 * apart from all others and share nothing, not even with a request of
 * the same procedure.  Client certificates are given this way.  Requests
 * without a procedure share connections (HTTP/1.1 reuse and HTTP/2
 * streams) and sessions only when their CA file and path, CRL and
 * verification settings are the same. */
SKIFF_EXTERN void SKIFF_CALL Skiff_SetSslCtxProc(SkiffRequest *request, SkiffSslCtxProc proc);
/* The caller verifies the certificate itself: libcurl does not check the
 * host name and no CA or CRL setting applies. */
SKIFF_EXTERN void SKIFF_CALL Skiff_SetSslManualVerification(SkiffRequest *request,
                                                            bool enable);
/* Inactivity limit in seconds for state kind (SKIFF_STATE_SENDING,
 * _WAITING or _RECEIVING); 0 removes it.  Only while the request is idle;
 * the limits govern one send. */
SKIFF_EXTERN void SKIFF_CALL Skiff_SetInactivityTimeout(SkiffRequest *request, uint32_t kind,
                                                        uint32_t seconds);

/* ------------------------------------------------------------------ */
/* Sending, cancelling, freeing, queries                               */
/* ------------------------------------------------------------------ */

/* Starts the request, or queues it while the cap is reached.  onSentProc
 * is required.  False if refused (not idle, already queued) or if the
 * start failed. */
SKIFF_EXTERN bool SKIFF_CALL Skiff_SendRequest(SkiffRequest *request, SkiffOnSentProc onSentProc,
                                               void *clientData);
/* As Skiff_SendRequest, with SKIFF_SEND_... flags and a progress procedure
 * for each direction (either may be NULL; see SkiffProgressProc). */
SKIFF_EXTERN bool SKIFF_CALL Skiff_SendRequestEx(SkiffRequest *request, uint32_t sendFlags,
                                                 SkiffProgressProc sendProgressProc,
                                                 SkiffProgressProc recvProgressProc,
                                                 SkiffOnSentProc onSentProc, void *clientData);
/* Stops the request without a completion; it stays queryable and must
 * still be freed.  NULL accepted. */
SKIFF_EXTERN void SKIFF_CALL Skiff_CancelRequest(SkiffRequest *request);
/* Extension beyond the base API: ends a sent request that has not
 * finished as a failure.  Unlike a cancel, its completion comes (once,
 * from the host loop as always) with SKIFF_ERROR_ABORTED; a queued
 * request leaves the queue.  reason (NULL for none) is logged as a
 * warning, naming the request, whether or not anything changed.  False,
 * nothing changed, for NULL, a request never sent, or one that has
 * ended (finished, completion owed or delivered, cancelled, already
 * failed).  May be called from anywhere, the request's own procedures
 * included (see SkiffProgressProc). */
SKIFF_EXTERN bool SKIFF_CALL Skiff_AbortRequest(SkiffRequest *request, const char *reason);
/* Releases the request and all it owns, in any state.  NULL accepted. */
SKIFF_EXTERN void SKIFF_CALL Skiff_FreeRequest(SkiffRequest *request);
/* Stores the request's state; false, nothing stored, when either pointer
 * is NULL.  Between the end of a transfer and its completion the state is
 * still the transfer's last one, not SKIFF_STATE_DONE. */
SKIFF_EXTERN bool SKIFF_CALL Skiff_GetState(SkiffRequest *request, SkiffRequestState *state);
/* Stores the last HTTP status libcurl saw; false, nothing stored, for a
 * request never started. */
SKIFF_EXTERN bool SKIFF_CALL Skiff_GetResponseCode(SkiffRequest *request, int32_t *code);
/* The text belongs to the request and stays valid until it is freed. */
SKIFF_EXTERN bool SKIFF_CALL Skiff_GetEffectiveURL(SkiffRequest *request, const char **url);
/* The number of lines Skiff_GetResponseHeader hands out. */
SKIFF_EXTERN uint32_t SKIFF_CALL Skiff_GetNumResponseHeaders(SkiffRequest *request);
/* "Name: value" lines of every response read, in arrival order; the text
 * belongs to the request.  NULL past the end. */
SKIFF_EXTERN const char *SKIFF_CALL Skiff_GetResponseHeader(SkiffRequest *request,
                                                            uint32_t index);
/* Copies the content information parsed from Content-Length and
 * Content-Range (-1, -1, 0, -1 before any header); nothing is written
 * when either pointer is NULL. */
SKIFF_EXTERN void SKIFF_CALL Skiff_GetRecvContentInfo(SkiffRequest *request,
                                                      SkiffRecvContentInfo *contentInfo);
/* NULL accepted. */
SKIFF_EXTERN void SKIFF_CALL Skiff_FreeResponse(SkiffResponse *response);

/* ------------------------------------------------------------------ */
/* Body sources                                                        */
/* ------------------------------------------------------------------ */

/* A memory source.  freeProc NULL: the bytes are copied.  Otherwise the
 * caller's buffer is used as it is and freeProc(data) is called once when
 * the source is destroyed. */
SKIFF_EXTERN SkiffSource *SKIFF_CALL Skiff_AllocMemorySource(const void *data, size_t length,
                                                             SkiffMemorySourceFreeProc freeProc);
/* A memory source over a copy of the text, without its NUL. */
SKIFF_EXTERN SkiffSource *SKIFF_CALL Skiff_AllocStringSource(const char *string);
/* A source over the caller's operations (not copied).  NULL, with a log
 * line, for NULL ops or ops without a read.  A source is rewound (when
 * it has a rewind) at each start of a request that sends it, so one
 * source can serve requests one after another.  A request whose body
 * libcurl has to send again (a 307 or 308 redirect, an authentication
 * round) rewinds it too: without a rewind, or when it returns false,
 * that request ends with SKIFF_ERROR_GENERIC (and a log line), and only
 * that one.  The start calls rewind and length before the transfer
 * exists; calls made from them take effect as calls from the progress
 * procedures do (see SkiffProgressProc). */
SKIFF_EXTERN SkiffSource *SKIFF_CALL Skiff_AllocSource(const SkiffSourceOps *ops,
                                                       void *privateData);
/* Calls destroy, then releases the record.  NULL accepted. */
SKIFF_EXTERN void SKIFF_CALL Skiff_FreeSource(SkiffSource *source);
/* Goes back to the first byte; false for NULL, a source without a
 * rewind, or one whose rewind returned false. */
SKIFF_EXTERN bool SKIFF_CALL Skiff_RewindSource(SkiffSource *source);

/* ------------------------------------------------------------------ */
/* Bandwidth groups (limits in bytes per second, 0 = none)             */
/* ------------------------------------------------------------------ */

/* Never NULL; the caller deletes it with Skiff_DeleteBandwidthGroup. */
SKIFF_EXTERN SkiffBandwidthGroup *SKIFF_CALL Skiff_CreateBandwidthGroup(uint64_t uploadLimit,
                                                                        uint64_t downloadLimit);
/* New limits, applied to the members from their next data. */
SKIFF_EXTERN void SKIFF_CALL Skiff_ChangeBandwidthGroup(SkiffBandwidthGroup *group,
                                                        uint64_t uploadLimit,
                                                        uint64_t downloadLimit);
/* Members go on unthrottled. */
SKIFF_EXTERN void SKIFF_CALL Skiff_DeleteBandwidthGroup(SkiffBandwidthGroup *group);
/* A request already in a group leaves it first. */
SKIFF_EXTERN bool SKIFF_CALL Skiff_AddRequestToBandwidthGroup(SkiffBandwidthGroup *group,
                                                              SkiffRequest *request);
/* The request leaves the group and goes on unthrottled; a resume the
 * group had scheduled for it is withdrawn. */
SKIFF_EXTERN void SKIFF_CALL Skiff_RemoveRequestFromBandwidthGroup(SkiffBandwidthGroup *group,
                                                                   SkiffRequest *request);

/* ------------------------------------------------------------------ */
/* Pausing                                                             */
/* ------------------------------------------------------------------ */

/* pause true pauses the side, false resumes it.  True if libcurl accepted. */
SKIFF_EXTERN bool SKIFF_CALL Skiff_PauseRecvRequest(SkiffRequest *request, bool pause);
/* As Skiff_PauseRecvRequest, for the body going out. */
SKIFF_EXTERN bool SKIFF_CALL Skiff_PauseSendRequest(SkiffRequest *request, bool pause);
/* Pauses and at once resumes the receive side. */
SKIFF_EXTERN bool SKIFF_CALL Skiff_KickRecvRequest(SkiffRequest *request);
/* Either pointer may be NULL.  False for a NULL request. */
SKIFF_EXTERN bool SKIFF_CALL Skiff_IsPaused(SkiffRequest *request, bool *recvPaused,
                                            bool *sendPaused);

/* ------------------------------------------------------------------ */
/* Cookie jars                                                         */
/* ------------------------------------------------------------------ */

/* An in-memory jar; NULL if libcurl cannot make its share handle. */
SKIFF_EXTERN SkiffCookieJar *SKIFF_CALL Skiff_CreateCookieJar(void);
/* A jar backed by a cookie file (path copied); NULL for a NULL path. */
SKIFF_EXTERN SkiffCookieJar *SKIFF_CALL Skiff_CreateCookieFile(const char *path);
/* Free only once no request using the jar runs.  NULL accepted. */
SKIFF_EXTERN void SKIFF_CALL Skiff_FreeCookieJar(SkiffCookieJar *jar);
/* The next start with the jar begins a new cookie session. */
SKIFF_EXTERN void SKIFF_CALL Skiff_NewCookieSession(SkiffCookieJar *jar);
/* A cookie line (Netscape format or a Set-Cookie line) added at the next
 * start with the jar; copied. */
SKIFF_EXTERN void SKIFF_CALL Skiff_SetInitialCookie(SkiffCookieJar *jar, const char *cookie);

/* ------------------------------------------------------------------ */
/* Proxy (NORVALE_HTTPSPROXY is read at each creation)                 */
/* ------------------------------------------------------------------ */

/* type SKIFF_PROXY_NONE stores "no proxy" whatever proxy says.  Other
 * types than the four are ignored.  A proxy, user name or password with
 * CR or LF, or a proxy string whose user name or password decodes to a
 * control character (%0D, %00, ...), is refused: the request then fails
 * with SKIFF_ERROR_PROXY_INVALID and sends nothing, not even directly.
 * The same holds for NORVALE_HTTPSPROXY.  libcurl's own proxy variables
 * (http_proxy, all_proxy, no_proxy, NO_PROXY, ...) are never used: a
 * request with a proxy always goes through it, one without goes direct. */
SKIFF_EXTERN void SKIFF_CALL Skiff_SetProxy(SkiffRequest *request, const char *proxy,
                                            SkiffProxyType type);
/* As Skiff_SetProxy with credentials (kept only when both are given). */
SKIFF_EXTERN void SKIFF_CALL Skiff_SetProxyEx(SkiffRequest *request, const char *proxy,
                                              SkiffProxyType type, SkiffAuthType authType,
                                              const char *userName, const char *password);

/* ------------------------------------------------------------------ */
/* Extension: log routing                                              */
/* ------------------------------------------------------------------ */

/* Trace mode (NORVALE_SKIFF_TRACE set and not "0" at Skiff_Init) logs
 * libcurl's debug stream and the library's own notes.  Every line passes
 * one masking: the password of any user-info part (URLs and proxy values
 * in any form), the values of Authorization, Proxy-Authorization, Cookie,
 * Set-Cookie and of the headers named with Skiff_AddTraceSecretHeader,
 * and the values of the cookies libcurl notes.  Payloads show as byte
 * counts; of a delivered body at most the first SKIFF_TRACE_BODY_BYTES
 * bytes are shown (up to a NUL). */
#define SKIFF_TRACE_BODY_BYTES 256u

/* Extension beyond the base API: the header name (ASCII case ignored) is
 * masked in traces in both directions, like Authorization, and a request
 * line of the caller's with that name is secret: like Authorization,
 * Cookie and a Proxy-Authorization line of the caller's, it is not sent
 * on a request that a redirect takes to another scheme, host or port
 * (back on the first host it is sent again).  Names count at each start
 * of a request.  NULL forgets every name added.  False, with a log line,
 * for text that is no header name. */
SKIFF_EXTERN bool SKIFF_CALL Skiff_AddTraceSecretHeader(const char *name);

/* Log levels passed to a SkiffLogProc. */
#define SKIFF_LOG_INFO    0
#define SKIFF_LOG_WARNING 1
#define SKIFF_LOG_PANIC   2

/* Receives every library message, text unchanged (one line ending in a
 * newline).  The text is valid only during the call.  It is called from
 * anywhere inside the library, libcurl's callbacks included: it must not
 * call the library's functions. */
typedef void (SKIFF_CALL *SkiffLogProc)(int level, const char *message, void *clientData);

/* Extension beyond the base API: routes the library's messages to proc
 * (NULL restores the default, standard error).  While a procedure is set
 * the library writes nothing to standard error, trace output included.
 * May be called at any time, also before Skiff_Init. */
SKIFF_EXTERN void SKIFF_CALL Skiff_SetLogProc(SkiffLogProc proc, void *clientData);

/* ------------------------------------------------------------------ */
/* Extensions: request and response features                          */
/* ------------------------------------------------------------------ */

/* A constant, static text for a result code ("no error", "could not
 * connect", ...); never NULL, "unknown result code" for a value the
 * library does not define.  Needs no initialisation. */
SKIFF_EXTERN const char *SKIFF_CALL Skiff_ErrorText(SkiffErrorCode code);

/* HTTP versions: what a request asks for (Skiff_SetHttpVersion) and what
 * a response reports (SkiffResponse.httpVersion). */
typedef uint32_t SkiffHttpVersion;
#define SKIFF_HTTP_VERSION_DEFAULT           0u  /* ask: libcurl's choice, HTTP/2 over
                                                    TLS when the server offers it,
                                                    else HTTP/1.1 */
#define SKIFF_HTTP_VERSION_1_0               10u /* ask: HTTP/1.0 only */
#define SKIFF_HTTP_VERSION_1_1               11u /* ask: HTTP/1.1 only, never HTTP/2 */
#define SKIFF_HTTP_VERSION_2                 20u /* ask: HTTP/2 over TLS when the server
                                                    offers it (ALPN), HTTP/1.1 otherwise
                                                    and on plain http */
#define SKIFF_HTTP_VERSION_2_PRIOR_KNOWLEDGE 21u /* ask: HTTP/2 from the first byte on
                                                    plain http (h2c); a server that
                                                    does not speak it fails the
                                                    request.  libcurl 7.88 breaks an
                                                    h2c connection that a second
                                                    transfer uses; with every libcurl
                                                    before 8.2 (taken as affected,
                                                    to be safe) each
                                                    such request opens a connection
                                                    of its own and closes it at its
                                                    end (no multiplexing; logged
                                                    once); newer libcurl multiplexes */
#define SKIFF_HTTP_VERSION_3                 30u /* reported only */

/* The HTTP version the request asks for, one of the "ask" values above.
 * False (with a log line, nothing changed) for any other value. */
SKIFF_EXTERN bool SKIFF_CALL Skiff_SetHttpVersion(SkiffRequest *request,
                                                  SkiffHttpVersion version);

/* enable true: the request, when started, waits for a connection to its
 * host that is being set up and may carry several requests at once
 * (HTTP/2), instead of opening one of its own.  Off by default, but the
 * policy per origin (Skiff_SetMaxOriginConnections) has every request
 * over TLS wait so while its origin may speak HTTP/2 (not yet known, or
 * known to), and requests with HTTP/2 prior knowledge where their
 * connections can be shared.  Requests beyond the streams the server
 * allows on one connection open more connections; the policy per origin
 * and Skiff_SetMaxHostConnections bound them. */
SKIFF_EXTERN void SKIFF_CALL Skiff_SetMultiplexWait(SkiffRequest *request, bool enable);

/* Library-wide: the most connections open to one host (name and port) at
 * once, for every request; 0 (the default) sets no limit.  libcurl's own
 * limit, beside the library's policy per origin
 * (Skiff_SetMaxOriginConnections), which usually suffices.  A started
 * request beyond it waits inside libcurl (it counts as started, and an
 * inactivity limit runs) until a connection is free or, over HTTP/2, has
 * room for one more stream.  With multiplex wait, 1,000 requests in
 * flight to one HTTP/2 host then use at most this many connections.
 * Holds until Skiff_Shutdown; false (with a log line) before Skiff_Init.
 * May be called from the library's callbacks (see SkiffProgressProc). */
SKIFF_EXTERN bool SKIFF_CALL Skiff_SetMaxHostConnections(uint32_t maxConnections);

/* Library-wide: the most requests that run at once to one HTTP/1.x origin
 * (scheme, host and port), each on a connection of its own; 0 sets no
 * limit.  Default 6.  The library's own policy, before libcurl's: a
 * request beyond it waits in the library's queue, first in, first out,
 * behind the others for that origin, and is not started while it waits:
 * no inactivity limit or total limit runs, and it does not count against
 * the cap of Skiff_InitEx.  An HTTP/2 origin runs up to 100 requests at
 * once, which share the connection the first of them sets up (they wait
 * for it: multiplex wait is implied); until the first answer from an
 * origin over TLS tells its protocol, it runs as many as an HTTP/1.x
 * origin would, also waiting for that first connection.  A burst of
 * 1,000 requests to one origin thus opens about 6 connections over
 * HTTP/1.1 and 1 over HTTP/2 (at most ceil(requests in flight / 100) + 1
 * with a server that allows fewer streams).  Holds until Skiff_Shutdown;
 * false (with a log line) before Skiff_Init. */
SKIFF_EXTERN bool SKIFF_CALL Skiff_SetMaxOriginConnections(uint32_t maxConnections);

/* Transparent decompression: encodings is the Accept-Encoding list sent
 * ("gzip", "gzip, br", ...; "" for every encoding the installed libcurl
 * decodes: gzip and deflate, br and zstd where it has them), and the body
 * is decoded before it reaches the receive buffer and the progress
 * procedure.  NULL (the default) sends no Accept-Encoding and decodes
 * nothing.  Copied.  False (with a log line, nothing changed) for text
 * containing CR or LF. */
SKIFF_EXTERN bool SKIFF_CALL Skiff_SetAcceptEncoding(SkiffRequest *request,
                                                     const char *encodings);

/* The largest response body the request accepts, in bytes counted after
 * decoding (Skiff_SetAcceptEncoding), whether kept or only offered to the
 * receive progress procedure (SKIFF_SEND_NO_RECV_BUFFER).  A body that
 * would pass it ends the transfer with SKIFF_ERROR_BODY_TOO_LARGE; the
 * chunks before the one that would pass it have been kept or offered.
 * 0 (the default) selects the default limits: a kept body ends at
 * SKIFF_DEFAULT_MAX_KEPT_BODY bytes, or at SKIFF_DEFAULT_MAX_DECODED_BODY
 * with decoding on; a streamed body has none.  SKIFF_BODY_SIZE_UNLIMITED
 * lifts every limit.  Read at each start.
 *
 * Bounded work per turn: in one call of the library into libcurl (one
 * socket or timer callback of the host) a transfer hands on at most
 * SKIFF_RECV_TURN_BUDGET bytes of response body; one that receives more
 * is held and goes on from a zero-delay callback, so that other timers and transfers run
 * between.  Over HTTP/2 too; libcurl goes on reading a held HTTP/2 stream
 * now and then, and the call that resumes it hands on all it kept
 * meanwhile (at most SKIFF_DECODED_PIECE_MAX bytes, see below).  The total limit (Skiff_SetTotalTimeout) is also checked where
 * data and header lines arrive, and the inactivity limit where header
 * lines arrive, so both hold while a fast or decoding peer keeps libcurl
 * busy.
 *
 * Decoding: libcurl decodes each piece it reads (16 KiB at most) whole,
 * within one call; while the transfer is held it keeps the rest of the
 * output, up to SKIFF_DECODED_PIECE_MAX bytes.  More (a piece that decodes more than
 * 4,000-fold, a decompression bomb) ends the transfer with
 * SKIFF_ERROR_BODY_TOO_LARGE whatever the limit.  One call therefore
 * takes the budget plus the decoding of one piece: a few tens of
 * milliseconds for gzip, at most the decoding of SKIFF_DECODED_PIECE_MAX
 * bytes for a bomb. */
#define SKIFF_BODY_SIZE_UNLIMITED       UINT64_MAX
#define SKIFF_DEFAULT_MAX_KEPT_BODY     (UINT64_C(1) << 30) /* 1 GiB */
#define SKIFF_DEFAULT_MAX_DECODED_BODY  (UINT64_C(256) << 20) /* 256 MiB */
#define SKIFF_DECODED_PIECE_MAX         (UINT64_C(64) << 20) /* 64 MiB */
#define SKIFF_RECV_TURN_BUDGET          (1u << 20) /* 1 MiB */
SKIFF_EXTERN void SKIFF_CALL Skiff_SetMaxBodySize(SkiffRequest *request, uint64_t maxBytes);

/* A limit on the whole transfer in milliseconds, from its start to its
 * end (name lookup, connect, redirects and body included; time spent in
 * the queue behind the cap of Skiff_InitEx or behind the others for its
 * origin not counted: it counts from the start of the transfer), beside the
 * inactivity limits; 0 (the default) sets none.  A transfer that reaches
 * it ends with SKIFF_ERROR_OPERATION_TIMEDOUT, within a few milliseconds
 * of it: it is also checked where data arrive. */
SKIFF_EXTERN void SKIFF_CALL Skiff_SetTotalTimeout(SkiffRequest *request,
                                                   uint32_t milliseconds);

/* Pins a host and port to an address for this request, as a hosts file
 * would: hostPortAddress is "HOST:PORT:ADDRESS", HOST a name (letters,
 * digits, '-', '.', '_'), PORT 1-65535 and ADDRESS a numeric IPv4 or IPv6
 * address (the latter with or without brackets), e.g.
 * "example.test:443:127.0.0.1" or "example.test:443:[::1]".  A request to
 * that host and port (redirects included) connects to the address without
 * a name lookup; the Host header, TLS server name and certificate check
 * still use HOST.  Only this request is pinned: it opens connections of
 * its own, which no request without the same pin reuses, and nothing
 * enters the name cache that other requests share.  May be called again
 * to add pins; NULL removes them all.  Copied; read at each start.  False
 * (with a log line, nothing changed) for any other text, control
 * characters included. */
SKIFF_EXTERN bool SKIFF_CALL Skiff_AddResolve(SkiffRequest *request,
                                              const char *hostPortAddress);

/* The IP version names are resolved to (Skiff_SetIpVersion). */
typedef uint32_t SkiffIpVersion;
#define SKIFF_IP_VERSION_ANY 0u /* the default: IPv4 and IPv6 addresses */
#define SKIFF_IP_VERSION_4   4u /* IPv4 addresses only */
#define SKIFF_IP_VERSION_6   6u /* IPv6 addresses only: a host with none ends
                                   the request with
                                   SKIFF_ERROR_COULDNT_RESOLVE_HOST, an IPv4
                                   address in the URL (or pinned) with
                                   SKIFF_ERROR_COULDNT_CONNECT */

/* The IP version the request's names are resolved to and its connections
 * use (proxies included).  Read at each start.  False (with a log line,
 * nothing changed) for any other value. */
SKIFF_EXTERN bool SKIFF_CALL Skiff_SetIpVersion(SkiffRequest *request, SkiffIpVersion version);

/* Redirects: follow true (the default) follows up to maxRedirects of them
 * (default 30; 0 allows none), one more ends the request with
 * SKIFF_ERROR_TOO_MANY_REDIRECTS.  follow false delivers the redirect
 * response itself (its status, headers and body); maxRedirects is then
 * not used. */
SKIFF_EXTERN void SKIFF_CALL Skiff_SetRedirects(SkiffRequest *request, bool follow,
                                                uint32_t maxRedirects);

/* A method word other than the five (PATCH, OPTIONS, PROPFIND, ...), sent
 * in place of the request's own; NULL goes back to the creation method.
 * The creation method still decides the body: create a POST or PUT
 * request to send a body with the word, a GET request to send none.
 * "HEAD" expects no response body.  The word is copied and kept across
 * redirects.  False (with a log line, nothing changed) unless it is a
 * valid HTTP method token: one or more letters, digits or
 * !#$%&'*+-.^_`|~ . */
SKIFF_EXTERN bool SKIFF_CALL Skiff_SetCustomMethod(SkiffRequest *request, const char *method);

/* Times of a transfer as libcurl measures them, in microseconds from the
 * start of the transfer (redirects included) to the end of each phase;
 * a phase that did not happen (a reused connection, no TLS) is 0. */
typedef struct SkiffTransferTiming {
   uint64_t nameLookup;     /* name resolved */
   uint64_t connect;        /* TCP connection (to the proxy, if any) made */
   uint64_t tlsHandshake;   /* TLS handshake done; 0 without TLS */
   uint64_t firstByte;      /* first response byte received */
   uint64_t total;          /* transfer ended (so far, while it runs) */
   uint64_t redirect;       /* spent in redirects before the last request */
   uint32_t redirectCount;  /* redirects followed */
   uint32_t newConnections; /* connections opened for the transfer; 0 when
                               it used one that was open already */
} SkiffTransferTiming;

/* Fills *timing with the figures of the request's transfer, at most size
 * bytes of it (pass sizeof *timing; fields added later stay untouched in
 * an older caller's record).  False, nothing stored, for a request never
 * started or NULL arguments.  Answers during the transfer as after it. */
SKIFF_EXTERN bool SKIFF_CALL Skiff_GetTransferTiming(SkiffRequest *request,
                                                     SkiffTransferTiming *timing,
                                                     size_t size);

#ifdef __cplusplus
}
#endif

#endif /* SKIFF_H */
