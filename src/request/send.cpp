// Sending a request, and the set-up of its libcurl transfer.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/gate.h"
#include "platform/os.h"
#include "cookies/cookies.h"
#include "proxy/proxy.h"
#include "request/request.h"

unsigned long SkiffAuthTypeToCurl(SkiffAuthType authType)
{
   switch (authType) {
   case SKIFF_AUTH_BASIC:
      return CURLAUTH_BASIC;
   case SKIFF_AUTH_DIGEST:
      return CURLAUTH_DIGEST;
   case SKIFF_AUTH_NTLM:
      return CURLAUTH_NTLM;
   default:
      return CURLAUTH_ANY;
   }
}

int SkiffSetSockOpts(void *clientp, curl_socket_t socket, curlsocktype /*purpose*/)
{
   SkiffRequest *request = static_cast<SkiffRequest *>(clientp);
   int err = SkiffOsEnsureSendBufferSize(socket, SKIFF_SOCKET_SEND_BUFFER);
   if (err != 0) {
      Log("Skiff: SkiffSetSockOpts: Failed to set send buffer size (err: %d).\n", err);
      return CURL_SOCKOPT_ERROR;
   }
   if (request->options.requestFlags & SKIFF_REQUEST_TCP_NODELAY) {
      err = SkiffOsSetTcpNoDelay(socket);
      if (err != 0) {
         Log("Skiff: SkiffSetSockOpts: Failed to set TCP_NODELAY (err: %d).\n", err);
         return CURL_SOCKOPT_ERROR;
      }
   }
   return CURL_SOCKOPT_OK;
}

static CURLcode SkiffSslCtxCallback(CURL * /*easy*/, void *sslContext, void *clientp)
{
   SkiffCurlCallbackScope scope;
   SkiffRequest *request = static_cast<SkiffRequest *>(clientp);
   if (SkiffTransferStopped(request)) {
      return CURLE_ABORTED_BY_CALLBACK;
   }
   SkiffSslCtxProc proc = request->options.sslCtxProc;
   // The procedure may cancel or free the request.
   if (proc != nullptr && !SkiffRunCallerCode(request, [&] {
          proc(request, sslContext, request->options.clientData);
       })) {
      return CURLE_ABORTED_BY_CALLBACK;
   }
   return CURLE_OK;
}

static bool SkiffSendCommon(SkiffRequest *request, uint32_t sendFlags,
                            SkiffProgressProc sendProgressProc, SkiffProgressProc recvProgressProc,
                            SkiffOnSentProc onSentProc, void *clientData)
{
   if (request == nullptr || onSentProc == nullptr || request->phase != SKIFF_PHASE_CREATED ||
       request->links.deferredWork != 0) {
      return false;
   }
   if (libraryState == nullptr || libraryState->shutdownPending) {
      Log("Skiff: %s: The library is not initialised.\n", "Skiff_SendRequest");
      return false;
   }
   request->options.onSentProc = onSentProc;
   request->options.clientData = clientData;
   request->options.sendFlags = sendFlags;
   request->options.sendProgressProc = sendProgressProc;
   request->options.recvProgressProc = recvProgressProc;
   SkiffGetCurrentTime(&request->transfer.lastProgressTime);
   SkiffLifeNoteSend(request);
   // First in, first out: a send while others wait goes behind them.
   // Inside a libcurl callback the transfer cannot be added to the multi
   // handle; it waits in the queue until libcurl has returned, in the same
   // turn.
   if (!SkiffInsideCurl() && libraryState->pendingQueue->count == 0 &&
       SkiffPointerSetCount(libraryState->requests) < libraryState->maxOutstandingRequests) {
      bool started = SkiffStartRequest(request);
      if (!started) {
         SkiffLifeNoteSendRefused(request);
      }
      return started;
   }
   SkiffQueueAppendRequest(request);
   SkiffStartQueuedRequests();
   return true;
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_SendRequest(SkiffRequest *request,
                                                          SkiffOnSentProc onSentProc,
                                                          void *clientData)
{
   SkiffApiScope gate;
   return SkiffSendCommon(request, 0, nullptr, nullptr, onSentProc, clientData);
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_SendRequestEx(
   SkiffRequest *request, uint32_t sendFlags, SkiffProgressProc sendProgressProc,
   SkiffProgressProc recvProgressProc, SkiffOnSentProc onSentProc, void *clientData)
{
   SkiffApiScope gate;
   return SkiffSendCommon(request, sendFlags, sendProgressProc, recvProgressProc, onSentProc,
                          clientData);
}

// The body's length, asked of the source at the start (SkiffPrepareBody).
static curl_off_t SkiffBodyLength(SkiffRequest *request)
{
   return static_cast<curl_off_t>(request->transfer.bodyLength);
}

// Whether the request needs no libcurl option beyond those every plain
// GET shares and the few that are each request's own.
static bool SkiffIsPlainRequest(const SkiffRequest *request)
{
   return request->options.method == SKIFF_METHOD_GET &&
          request->options.requestHeaders == nullptr && request->options.cookieJar == nullptr &&
          !request->options.freshConnection && !request->options.forbidReuse &&
          !request->options.sslManualVerification && request->options.sslCAFile == nullptr &&
          request->options.sslCAPath == nullptr && request->options.sslCtxProc == nullptr &&
          !(request->options.requestFlags & SKIFF_REQUEST_PROXY_TUNNEL) &&
          (request->options.authType == SKIFF_AUTH_NONE || request->options.userName == nullptr ||
           request->options.password == nullptr) &&
          request->options.userAgent == nullptr && request->options.proxyType == SKIFF_PROXY_NONE &&
          request->options.proxy != nullptr && request->options.proxy[0] == '\0' &&
          (request->options.proxyAuthType == SKIFF_AUTH_NONE ||
           request->options.proxyUserName == nullptr ||
           request->options.proxyPassword == nullptr) &&
          !traceEnabled && SkiffExtensionOptionsAreDefault(request) &&
          !request->transfer.largeReads;
}

// What differs between plain requests, on a handle that holds a plain
// request's options: libcurl keeps options from one transfer to the next.
static void SkiffSetPlainRequestOptions(SkiffRequest *request)
{
   CURL *easy = request->transfer.curlHandle;
   curl_easy_setopt(easy, CURLOPT_URL, request->options.url);
   curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT,
                    static_cast<long>(request->options.connectTimeout));
   curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, request);
   curl_easy_setopt(easy, CURLOPT_HEADERDATA, request);
   curl_easy_setopt(easy, CURLOPT_READDATA, request);
   curl_easy_setopt(easy, CURLOPT_WRITEDATA, request);
   SKIFF_ALLOW_DEPRECATED_BEGIN
   curl_easy_setopt(easy, CURLOPT_IOCTLDATA, request);
   SKIFF_ALLOW_DEPRECATED_END
   curl_easy_setopt(easy, CURLOPT_PRIVATE, request);
   SkiffSetErrorBuffer(request);
   request->transfer.privateTls = false;
   request->transfer.ownConnection = false;
}

// The URL, the protocols it may use, and whether a connection is reused.
static void SkiffSetTargetOptions(SkiffRequest *request, CURL *easy)
{
   curl_easy_setopt(easy, CURLOPT_URL, request->options.url);
   // Outside input must not turn a request into a local file read or
   // another protocol, not even through a redirect.
   curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
   curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
   // An idle connection older than this is closed, not reused, when
   // libcurl next sets up a connection.
   curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, SKIFF_CONNECTION_MAX_IDLE);
   if (request->options.freshConnection) {
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      request->options.freshConnection = false;
   }
   if (request->options.forbidReuse) {
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
   }
}

// How the peer is verified, and a TLS context procedure's own connection.
static void SkiffSetTlsOptions(SkiffRequest *request, CURL *easy)
{
   if (request->options.sslManualVerification) {
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
   } else if (request->options.sslCAFile != nullptr || request->options.sslCAPath != nullptr) {
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
      if (request->options.sslCAFile != nullptr) {
         curl_easy_setopt(easy, CURLOPT_CAINFO, request->options.sslCAFile);
      }
      if (request->options.sslCAPath != nullptr) {
         curl_easy_setopt(easy, CURLOPT_CAPATH, request->options.sslCAPath);
      }
      if (request->options.sslCrlFilePath != nullptr) {
         curl_easy_setopt(easy, CURLOPT_CRLFILE, request->options.sslCrlFilePath);
      }
   } else {
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
   }
   // libcurl matches connections and TLS sessions by the verification
   // settings it knows (CA file and path, CRL, peer and host checks),
   // never by what a context procedure did to the context (added trust,
   // pinning, a client certificate): it would multiplex another transfer
   // onto a live HTTP/2 connection made under a procedure whatever
   // FRESH_CONNECT and FORBID_REUSE say.  A request with a procedure
   // therefore runs in the private multi handle, whose cache no other
   // transfer searches and which multiplexes nothing; there it opens its
   // own connection (a redirect too: that cache holds no idle connection),
   // closes it when it ends, and neither resumes nor stores a TLS session.
   request->transfer.privateTls = request->options.sslCtxProc != nullptr;
   request->transfer.ownConnection = request->transfer.privateTls;
   if (request->transfer.privateTls) {
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, SkiffSslCtxCallback);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, request);
      curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
      // libcurl keeps the certificate store it loaded for the multi handle
      // and hands it to later transfers with the same CA settings: the
      // procedure may change the store, so this one is neither taken from
      // nor put into that cache.
      curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
   }
}

// libcurl 7.88 breaks an HTTP/2 connection without TLS made with prior
// knowledge as soon as a second transfer uses it, alongside the first or
// after it: that transfer ends with "Error in the HTTP2 framing layer".
// Later versions are fixed; which one first is not known here, so every
// version before 8.2 is taken as affected.  There such a request runs, like one with a TLS context
// procedure, on a connection of its own in the private multi handle.
bool SkiffLibcurlBreaksH2c(void)
{
   static const bool broken = curl_version_info(CURLVERSION_NOW)->version_num < 0x080200;
   return broken;
}

static void SkiffIsolateH2c(SkiffRequest *request, CURL *easy)
{
   static bool told = false;
   if (!SkiffLibcurlBreaksH2c() ||
       request->options.httpVersion != SKIFF_HTTP_VERSION_2_PRIOR_KNOWLEDGE ||
       StrUtil_CaselessStartsWith(request->options.url, "https://")) {
      return;
   }
   if (!told) {
      told = true;
      Log("Skiff: libcurl %s cannot share HTTP/2 connections without TLS: each request with "
          "HTTP/2 prior knowledge over plain HTTP opens a connection of its own.\n",
          curl_version_info(CURLVERSION_NOW)->version);
   }
   request->transfer.ownConnection = true;
   curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
   curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
}

// Connecting: redirects of a POST, signals, the connect limit, socket
// options, a proxy tunnel.
static void SkiffSetConnectOptions(SkiffRequest *request, CURL *easy)
{
   curl_easy_setopt(easy, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301));
   curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
   curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT,
                    static_cast<long>(request->options.connectTimeout));
   SKIFF_ALLOW_DEPRECATED_BEGIN
   // Has no effect with current libcurl; kept for older builds that seed
   // their random numbers from it.
   curl_easy_setopt(easy, CURLOPT_RANDOM_FILE, "");
   SKIFF_ALLOW_DEPRECATED_END
   curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, SkiffSetSockOpts);
   curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, request);
   if (request->options.requestFlags & SKIFF_REQUEST_PROXY_TUNNEL) {
      curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
   }
}

// Who asks and through what: credentials, User-Agent, cookies, proxy,
// and the trace.
static void SkiffSetIdentityOptions(SkiffRequest *request, CURL *easy)
{
   if (request->options.authType != SKIFF_AUTH_NONE && request->options.userName != nullptr &&
       request->options.password != nullptr) {
      curl_easy_setopt(easy, CURLOPT_USERNAME, request->options.userName);
      curl_easy_setopt(easy, CURLOPT_PASSWORD, request->options.password);
      curl_easy_setopt(easy, CURLOPT_HTTPAUTH, SkiffAuthTypeToCurl(request->options.authType));
   }
   curl_easy_setopt(easy, CURLOPT_USERAGENT,
                    request->options.userAgent != nullptr ? request->options.userAgent
                                                          : SKIFF_DEFAULT_USER_AGENT);
   SkiffApplyCookieOptions(request);
   SkiffApplyProxyOptions(request);
   if (traceEnabled) {
      curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
      curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, SkiffDebugCallback);
      curl_easy_setopt(easy, CURLOPT_DEBUGDATA, request);
   }
}

// The method, with the body's length where one is sent.
static void SkiffSetMethodOptions(SkiffRequest *request, CURL *easy)
{
   switch (request->options.method) {
   case SKIFF_METHOD_GET:
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      break;
   case SKIFF_METHOD_POST:
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, SkiffBodyLength(request));
      break;
   case SKIFF_METHOD_HEAD:
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      break;
   case SKIFF_METHOD_DELETE:
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
   case SKIFF_METHOD_PUT:
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, SkiffBodyLength(request));
      break;
   default:
      break;
   }
}

// The extensions, the upload's progress callback and the extra headers.
static void SkiffSetBodyAndHeaderOptions(SkiffRequest *request, CURL *easy)
{
   // Redirects, HTTP version, decoding, a custom method word, the total
   // limit and the error buffer: the extensions beyond the base options.
   SkiffApplyExtensionOptions(request);
   if (request->options.method == SKIFF_METHOD_POST ||
       request->options.method == SKIFF_METHOD_PUT) {
      // Tells when the request has gone out whole: libcurl does not ask
      // for an empty body at all, nor again for a body it holds whole.
      curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, SkiffUploadProgressCallback);
      curl_easy_setopt(easy, CURLOPT_XFERINFODATA, request);
      curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
   }
   if (request->options.requestHeaders != nullptr) {
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request->options.requestHeaders);
   }
   SkiffSetRedirectHeaders(request);
}

// The data callbacks of the transfer, each with the request.
static void SkiffSetCallbackOptions(SkiffRequest *request, CURL *easy)
{
   curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, SkiffHeaderCallback);
   curl_easy_setopt(easy, CURLOPT_HEADERDATA, request);
   curl_easy_setopt(easy, CURLOPT_READFUNCTION, SkiffReadCallback);
   curl_easy_setopt(easy, CURLOPT_READDATA, request);
   curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, SkiffWriteCallback);
   curl_easy_setopt(easy, CURLOPT_WRITEDATA, request);
   SKIFF_ALLOW_DEPRECATED_BEGIN
   // libcurl asks this callback to restart the body when it sends it again
   // (redirects, authentication rounds).
   curl_easy_setopt(easy, CURLOPT_IOCTLFUNCTION, SkiffIoctlCallback);
   curl_easy_setopt(easy, CURLOPT_IOCTLDATA, request);
   SKIFF_ALLOW_DEPRECATED_END
   curl_easy_setopt(easy, CURLOPT_PRIVATE, request);
}

// A body streamed to the caller is read from the socket in large steps
// (fewer system calls and less CPU for a large body) while fewer than
// SKIFF_LARGE_READ_TRANSFERS others do.  Not for a member of a bandwidth
// group, whose throttle acts between reads, nor for a body kept in memory,
// so that thousands of small transfers keep the small buffer.  libcurl
// allocates the buffer when the transfer begins and must not be given
// another size while it runs, so the choice is made here, once, with what
// is known at the start.  The handle is the request's from here on.
static void SkiffChooseReadSize(SkiffRequest *request)
{
   // Not with decoding either: libcurl decodes each read whole, and the
   // output of a large one may pass what it holds while the transfer
   // waits (SKIFF_DECODED_PIECE_MAX).
   request->transfer.largeReads = (request->options.sendFlags & SKIFF_SEND_NO_RECV_BUFFER) != 0 &&
                                  request->options.bandwidthGroup == nullptr &&
                                  request->options.acceptEncoding == nullptr &&
                                  libraryState->largeReadTransfers < SKIFF_LARGE_READ_TRANSFERS;
   if (request->transfer.largeReads) {
      libraryState->largeReadTransfers++;
   }
}

static void SkiffSetReadSize(SkiffRequest *request, CURL *easy)
{
   if (request->transfer.largeReads) {
      curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(SKIFF_STREAM_READ_SIZE));
   }
}

// Every option of a transfer, in a fixed order, on a fresh or reset
// handle.  An option set here from a request's field that
// SkiffIsPlainRequest does not look at must either be the same for every
// plain request or be set again by SkiffSetPlainRequestOptions.
static void SkiffSetTransferOptions(SkiffRequest *request)
{
   CURL *easy = request->transfer.curlHandle;
   SkiffSetTargetOptions(request, easy);
   SkiffSetTlsOptions(request, easy);
   SkiffIsolateH2c(request, easy);
   SkiffSetConnectOptions(request, easy);
   SkiffSetIdentityOptions(request, easy);
   SkiffSetMethodOptions(request, easy);
   SkiffSetBodyAndHeaderOptions(request, easy);
   SkiffSetCallbackOptions(request, easy);
   SkiffSetReadSize(request, easy);
}

// A request whose settings were refused ends without a transfer: it is
// held like a started one and delivered with the error at the next turn.
static void SkiffFailStart(SkiffRequest *request, SkiffErrorCode error)
{
   SkiffPointerSetInsert(libraryState->requests, request);
   SkiffEndTransfer(request, SKIFF_END_UNSTARTED, error);
}

// The settings refused before anything is sent: true when the start ended
// in a failure that is delivered (a refused URL, proxy or cookie file).
static bool SkiffRefusedAtStart(SkiffRequest *request)
{
   if (request->options.urlRefused || request->options.proxyRefused) {
      SkiffReleaseEasyHandle(request);
      SkiffFailStart(request, request->options.urlRefused ? SKIFF_ERROR_URL_MALFORMAT
                                                          : SKIFF_ERROR_PROXY_INVALID);
      return true;
   }
   // libcurl reads and writes a cookie file through whatever the path
   // names: a link would have it overwrite the link's target.
   SkiffCookieJar *jar = request->options.cookieJar;
   if (jar != nullptr && jar->cookieFile != nullptr && !SkiffOsCreatePrivateFile(jar->cookieFile)) {
      Log("Skiff: Refusing a cookie file that is a link, not a regular file, not the user's, "
          "or writable by others.\n");
      SkiffReleaseEasyHandle(request);
      SkiffFailStart(request, SKIFF_ERROR_COOKIE_FILE);
      return true;
   }
   return false;
}

// The body source, before anything of the transfer exists: rewound, so
// that a source that served an earlier request starts again at its first
// byte (libcurl makes no final read that would rewind a body of known
// length), and asked for its length once.  Its operations may call any
// exported function: they run as libcurl's callbacks do, so what they ask
// (cancel, free, shutdown, a send) is carried out once they have
// returned.  False when the caller ended the request or the library
// there; the request is then held like a started one, which its free or
// the shutdown releases.
static bool SkiffPrepareBody(SkiffRequest *request)
{
   request->transfer.bodyLength = 0;
   SkiffSource *body = request->options.body;
   if (body == nullptr) {
      return true;
   }
   // The source's operations are caller code: what they ask of the
   // library waits until the start is over, as inside libcurl.
   const bool runs =
      SkiffRunCallerCode(
         request,
         [&] {
            if (body->ops->rewind != nullptr && !body->ops->rewind(body->privateData)) {
               Log("Skiff: The body source cannot be rewound; it is sent from where it stands.\n");
            }
         }) &&
      SkiffRunCallerCode(request, [&] {
         if (request->options.method == SKIFF_METHOD_POST ||
             request->options.method == SKIFF_METHOD_PUT) {
            request->transfer.bodyLength = SkiffSourceGetLength(body);
         }
      });
   if (!runs) {
      SkiffPointerSetInsert(libraryState->requests, request);
      // Aborted there (Skiff_AbortRequest): completed with its code.
      if (request->phase == SKIFF_PHASE_RUNNING && !libraryState->shutdownPending) {
         SkiffEndTransfer(request, SKIFF_END_UNSTARTED, SKIFF_ERROR_NONE);
      }
      return false;
   }
   return true;
}

// A start that cannot go on: the request is back in SKIFF_STATE_IDLE.
static bool SkiffStartFailed(SkiffRequest *request, SkiffErrorCode *code, SkiffErrorCode why)
{
   SkiffLifeStartFailed(request);
   if (code != nullptr) {
      *code = why;
   }
   return false;
}

// The request's easy handle with every option set; false when libcurl
// gives none.
static bool SkiffPrepareEasyHandle(SkiffRequest *request)
{
   // A start that failed earlier left its handle: begin afresh.
   SkiffReleaseEasyHandle(request);
   bool plainHandle = false;
   request->transfer.curlHandle = SkiffTakeEasyHandle(&plainHandle);
   if (request->transfer.curlHandle == nullptr) {
      Warning("Skiff: curl_easy_init failed.\n");
      return false;
   }
   SkiffChooseReadSize(request);
   // A kept handle with a plain request's options serves another plain
   // request as it is; for any other it is reset first.
   const bool plain = SkiffIsPlainRequest(request);
   if (plainHandle && plain) {
      SkiffSetPlainRequestOptions(request);
   } else {
      if (plainHandle) {
         SkiffResetEasyHandle(request->transfer.curlHandle);
      }
      SkiffSetTransferOptions(request);
   }
   request->transfer.plainHandle = plain;
   return true;
}

// The periodic inactivity check, when the request has a limit; false when
// the host refused it.  The limits stay the caller's: the transfer notes
// that its check is registered.
static bool SkiffArmInactivityCheck(SkiffRequest *request)
{
   if (request->options.inactivityTimeout[0] == 0 && request->options.inactivityTimeout[1] == 0 &&
       request->options.inactivityTimeout[2] == 0) {
      return true;
   }
   if (SkiffRegisterTimer(SKIFF_POLL_PERIODIC, SkiffCheckInactivity, request,
                          SKIFF_INACTIVITY_CHECK_PERIOD) != 0) {
      // Without its check the limit would not hold: the request does
      // not start, and the library goes on.
      Warning("Skiff: The host refused the inactivity check of request %p.\n",
              static_cast<void *>(request));
      return false;
   }
   request->transfer.inactivityArmed = true;
   return true;
}

// libcurl sizes its cache of idle connections at four times the transfers
// in the multi handle, but a finished transfer leaves it before its
// completion runs, where the caller sends the next one: at the moment a
// connection comes back, the multi handle may hold few and the cache close
// connections that are about to be reused.  The size follows the requests
// the library holds instead, and only grows.
static void SkiffSizeConnectionCache(void)
{
   uint32_t held = SkiffPointerSetCount(libraryState->requests);
   if (held > libraryState->heldSinceIdle) {
      libraryState->heldSinceIdle = held;
   }
   if (held > libraryState->mostRequests) {
      libraryState->mostRequests = held;
      SkiffApplyConnectionLimits();
   }
}

static bool SkiffStartAdmittedRequest(SkiffRequest *request, SkiffErrorCode *code);

bool SkiffStartRequest(SkiffRequest *request, SkiffErrorCode *code)
{
   // A refused URL or proxy ends at once; any other request waits while
   // its origin runs as many transfers as it may (origins.cpp).
   if (!request->options.urlRefused && !request->options.proxyRefused &&
       !SkiffOriginAdmit(request)) {
      return true;
   }
   bool started = SkiffStartAdmittedRequest(request, code);
   if (!request->transfer.inMulti) {
      SkiffOriginRelease(request);
   }
   return started;
}

static bool SkiffStartAdmittedRequest(SkiffRequest *request, SkiffErrorCode *code)
{
   SkiffLifeStart(request);
   if (SkiffRefusedAtStart(request) || !SkiffPrepareBody(request)) {
      return true;
   }
   if (!SkiffPrepareEasyHandle(request)) {
      return SkiffStartFailed(request, code, SKIFF_ERROR_GENERIC);
   }
   SkiffOriginSetMultiplexWait(request);
   SkiffGetCurrentTime(&request->transfer.lastActivityTime);
   if (!SkiffArmInactivityCheck(request)) {
      return SkiffStartFailed(request, code, SKIFF_ERROR_HOST_REFUSED);
   }
   CURLM *multi = request->transfer.ownConnection ? SkiffPrivateMulti() : libraryState->multi;
   if (multi == nullptr) {
      return SkiffStartFailed(request, code, SKIFF_ERROR_GENERIC);
   }
   SkiffPointerSetInsert(libraryState->requests, request);
   SkiffSizeConnectionCache();
   CURLMcode rc = curl_multi_add_handle(multi, request->transfer.curlHandle);
   if (rc != CURLM_OK) {
      Warning("Skiff: curl_multi_add_handle failed: %s.\n", curl_multi_strerror(rc));
      return SkiffStartFailed(request, code, SKIFF_ERROR_GENERIC);
   }
   request->transfer.inMulti = true;
   if (traceEnabled) {
      char *url = SkiffTraceMaskUrl(request->options.url);
      SkiffTraceLog("Skiff: SENDING SENDING SENDING SENDING SENDING SENDING\n");
      SkiffTraceLog("  URL: %s\n", url);
      free(url);
   }
   // No pass over the transfers here: adding the handle made libcurl ask
   // for a zero timeout, so the driver timer begins the transfer at the
   // next turn of the host loop, with every other transfer started in this
   // turn, in one pass over the due transfers only.
   return true;
}
