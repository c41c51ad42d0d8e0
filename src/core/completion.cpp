// Collecting finished transfers and delivering their responses from a
// zero-delay host callback of the library's.
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "core/gate.h"
#include "request/request.h"

// Completions are delivered from one zero-delay host callback for all
// that are owed: the transfers that end in one turn of the host loop share
// it.  The requests wait in the library's delivery queue in the order
// their transfers ended; each pass of the callback takes those that were
// queued when it was registered, one by one, so that a completion owed
// during a pass (a send that fails at once, from a completion procedure)
// gets a callback of its own, never the one running.  Cancel and free take
// a request out of the queue; the callback is withdrawn with the last one.

// Numbers the deliveries across library instances: a pass that outlives a
// shutdown and a new initialisation inside a completion procedure takes
// nothing of the new instance's queue.
static uint64_t skiffDeliverySeq = 0;

bool SkiffArmDeliveryTimer(void)
{
   if (libraryState == nullptr || libraryState->deliveryTimerArmed ||
       libraryState->deliveryHead == nullptr) {
      return true;
   }
   if (SkiffRegisterTimer(SKIFF_POLL_ONESHOT, SkiffDeliverCompletions, SKIFF_DELIVERY_TIMER_DATA,
                          0) == 0) {
      libraryState->deliveryTimerArmed = true;
      libraryState->deliveryTimerRefused = false;
      return true;
   }
   libraryState->deliveryTimerRefused = true;
   SkiffNoteRefusedRegistration();
   return false;
}

void SkiffDisarmDeliveryTimer(void)
{
   if (libraryState != nullptr && libraryState->deliveryTimerArmed) {
      libraryState->deliveryTimerArmed = false;
      SkiffRemoveTimer(SKIFF_POLL_ONESHOT, SkiffDeliverCompletions, SKIFF_DELIVERY_TIMER_DATA);
   }
}

// One delivery per end of a transfer, whichever path ends it.  A host that
// refuses the callback is asked again (SkiffRetryRefusedRegistrations):
// the completion cannot be made from here, inside the library.
void SkiffScheduleCompletion(SkiffRequest *request)
{
   if (request->options.onSentProc == nullptr || request->links.deliveryPending ||
       libraryState == nullptr) {
      return;
   }
   request->links.deliveryPending = true;
   request->links.deliverySeq = ++skiffDeliverySeq;
   request->links.deliveryNext = nullptr;
   request->links.deliveryPrev = libraryState->deliveryTail;
   (libraryState->deliveryTail != nullptr ? libraryState->deliveryTail->links.deliveryNext
                                          : libraryState->deliveryHead) = request;
   libraryState->deliveryTail = request;
   if (!SkiffArmDeliveryTimer()) {
      Warning("Skiff: The host refused the completion of request %p; retrying.\n",
              static_cast<void *>(request));
   }
}

void SkiffCompleteFailedStart(SkiffRequest *request, SkiffErrorCode code)
{
   // Held like any sent request until it is freed (also by shutdown).
   SkiffPointerSetInsert(libraryState->requests, request);
   SkiffEndTransfer(request, SKIFF_END_UNSTARTED, code);
}

// The next finished transfer of either multi handle, or NULL.
static CURLMsg *SkiffNextMessage(void)
{
   int left = 0;
   CURLMsg *message = curl_multi_info_read(libraryState->multi, &left);
   if (message == nullptr && libraryState->privateMulti != nullptr) {
      message = curl_multi_info_read(libraryState->privateMulti, &left);
   }
   return message;
}

void SkiffCollectFinished(void)
{
   CURLMsg *message;
   while (libraryState != nullptr && (message = SkiffNextMessage()) != nullptr) {
      if (message->msg != CURLMSG_DONE) {
         continue;
      }
      CURL *easy = message->easy_handle;
      CURLcode result = message->data.result;
      SkiffRequest *request = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char **>(&request));
      if (request == nullptr) {
         continue;
      }
      if (request->phase != SKIFF_PHASE_RUNNING || libraryState->shutdownPending) {
         // Cancelled or freed while libcurl ran it, ended by the library
         // already, or stopped by a shutdown: it delivers nothing (more),
         // and leaves the multi handle all the same.
         if (request->transfer.inMulti && !SkiffRemoveFromMulti(request)) {
            continue; // still libcurl's; it is ended when it is freed
         }
         request->transfer.attempt.transferDone = true;
         continue;
      }
      request->result.curlResult = result;
      SkiffErrorCode code = SKIFF_ERROR_NONE;
      // libcurl takes a connection closed inside a head for the end of a
      // response without a body; the header callback saw no blank line.
      if (result == CURLE_OK && request->transfer.attempt.head.open) {
         Log("Skiff: The connection ended inside a response head.\n");
         code = SKIFF_ERROR_INCOMPLETE_HEAD;
      }
      // libcurl decodes a piece of an encoded body whole; while the
      // transfer is held it keeps the output, up to SKIFF_DECODED_PIECE_MAX
      // bytes, and fails as out of memory past that.
      if (result == CURLE_OUT_OF_MEMORY && request->result.localError == 0 &&
          request->options.acceptEncoding != nullptr && request->transfer.attempt.recvHeld) {
         Log("Skiff: A piece of the encoded body of request %p decoded to more than %u MiB; "
             "the transfer ends.\n",
             static_cast<void *>(request), static_cast<unsigned>(SKIFF_DECODED_PIECE_MAX >> 20));
         code = SKIFF_ERROR_BODY_TOO_LARGE;
      }
      SkiffEndTransfer(request, SKIFF_END_FINISHED, code);
   }
}

static SkiffErrorCode SkiffMapCurlResult(CURLcode result, long tunnelStatus)
{
   switch (result) {
   case CURLE_OK:
      return SKIFF_ERROR_NONE;
   case CURLE_UNSUPPORTED_PROTOCOL:
   case CURLE_URL_MALFORMAT:
   case CURLE_COULDNT_RESOLVE_PROXY:
   case CURLE_COULDNT_RESOLVE_HOST:
   case CURLE_COULDNT_CONNECT:
   case CURLE_HTTP_RETURNED_ERROR:
   case CURLE_OPERATION_TIMEDOUT:
   case CURLE_SSL_CONNECT_ERROR:
   case CURLE_TOO_MANY_REDIRECTS:
      return static_cast<SkiffErrorCode>(result);
   case CURLE_WRITE_ERROR:
   case CURLE_SEND_ERROR:
      return SKIFF_ERROR_TRANSFER;
   case CURLE_READ_ERROR:
   case CURLE_RECV_ERROR:
      return tunnelStatus == 407 ? SKIFF_ERROR_PROXY_AUTH_REQUIRED : SKIFF_ERROR_TRANSFER;
   case CURLE_GOT_NOTHING:
      return SKIFF_ERROR_EMPTY_REPLY;
   case CURLE_SSL_ENGINE_NOTFOUND:
   case CURLE_SSL_ENGINE_SETFAILED:
   case CURLE_SSL_CERTPROBLEM:
   case CURLE_SSL_CIPHER:
   case CURLE_PEER_FAILED_VERIFICATION:
   case CURLE_SSL_ENGINE_INITFAILED:
   case CURLE_SSL_CACERT_BADFILE:
   case CURLE_SSL_SHUTDOWN_FAILED:
      return SKIFF_ERROR_SSL_SECURITY;
   default:
      // A routine end of a transfer (a short body, a protocol error, a
      // refused login), told once like the others: the caller has the
      // detail in the response.
      Log("Skiff: The transfer failed: %s (%d).\n", curl_easy_strerror(result),
          static_cast<int>(result));
      return SKIFF_ERROR_GENERIC;
   }
}

extern "C" SKIFF_EXTERN const char *SKIFF_CALL Skiff_ErrorText(SkiffErrorCode code)
{
   SkiffApiScope gate;
   switch (code) {
   case SKIFF_ERROR_NONE:
      return "no error";
   case SKIFF_ERROR_UNSUPPORTED_PROTOCOL:
      return "unsupported protocol";
   case SKIFF_ERROR_URL_MALFORMAT:
      return "malformed URL";
   case SKIFF_ERROR_COULDNT_RESOLVE_PROXY:
      return "could not resolve the proxy";
   case SKIFF_ERROR_COULDNT_RESOLVE_HOST:
      return "could not resolve the host";
   case SKIFF_ERROR_COULDNT_CONNECT:
      return "could not connect";
   case SKIFF_ERROR_HTTP_RETURNED_ERROR:
      return "the server returned an HTTP error";
   case SKIFF_ERROR_OPERATION_TIMEDOUT:
      return "the operation timed out";
   case SKIFF_ERROR_SSL_CONNECT_ERROR:
      return "the TLS connection failed";
   case SKIFF_ERROR_TOO_MANY_REDIRECTS:
      return "too many redirects";
   case SKIFF_ERROR_TRANSFER:
      return "reading, writing, sending or receiving data failed";
   case SKIFF_ERROR_SSL_SECURITY:
      return "certificate, cipher or TLS engine failure";
   case SKIFF_ERROR_INACTIVITY_TIMEOUT:
      return "inactive longer than the request's limit";
   case SKIFF_ERROR_PROXY_AUTH_REQUIRED:
      return "the proxy requires authentication";
   case SKIFF_ERROR_GENERIC:
      return "the transfer failed";
   case SKIFF_ERROR_PROXY_INVALID:
      return "the proxy setting cannot be used";
   case SKIFF_ERROR_COOKIE_FILE:
      return "the cookie file is not a private regular file";
   case SKIFF_ERROR_HEADER_TOO_LARGE:
      return "the response's header lines passed their budget";
   case SKIFF_ERROR_INCOMPLETE_HEAD:
      return "the connection ended inside a response head";
   case SKIFF_ERROR_HOST_REFUSED:
      return "the host loop refused a registration the request needed";
   case SKIFF_ERROR_BODY_TOO_LARGE:
      return "the response body passed the request's limit";
   case SKIFF_ERROR_EMPTY_REPLY:
      return "the server closed the connection without answering";
   case SKIFF_ERROR_ABORTED:
      return "the request was aborted";
   default:
      return "unknown result code";
   }
}

// The response's one-line account of a failure: libcurl's message when it
// wrote one, else its text for its result, else the library's own.
static char *SkiffErrorDetail(SkiffRequest *request, SkiffErrorCode errorCode)
{
   if (errorCode == SKIFF_ERROR_NONE) {
      return nullptr;
   }
   if (request->result.localError == 0 && request->result.curlResult != CURLE_OK) {
      if (request->result.errorBuffer[0] != '\0') {
         // libcurl writes at most CURL_ERROR_SIZE bytes, NUL included; a
         // message of its own may end in a newline.
         size_t n = strnlen(request->result.errorBuffer, sizeof request->result.errorBuffer);
         while (n > 0 && strchr("\r\n", request->result.errorBuffer[n - 1]) != nullptr) {
            n--;
         }
         char *text = static_cast<char *>(UtilSafeMalloc0(n + 1));
         memcpy(text, request->result.errorBuffer, n);
         text[n] = '\0';
         return text;
      }
      return UtilSafeStrdup0(curl_easy_strerror(request->result.curlResult));
   }
   return UtilSafeStrdup0(Skiff_ErrorText(errorCode));
}

static void SkiffDeliverCompletion(SkiffRequest *request)
{
   SkiffResponse *response =
      static_cast<SkiffResponse *>(UtilSafeCalloc0(1, sizeof(SkiffResponse)));
   SkiffLifeDeliver(request);

   long code = 0;
   // A head cut off is no response: libcurl has its status line only.
   if (!request->transfer.attempt.head.open &&
       curl_easy_getinfo(request->transfer.curlHandle, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK) {
      response->responseCode = static_cast<int32_t>(code);
   }
   long tunnelStatus = 200;
   if (request->options.proxy != nullptr && request->options.proxyType == SKIFF_PROXY_HTTP) {
      tunnelStatus = 0;
      curl_easy_getinfo(request->transfer.curlHandle, CURLINFO_HTTP_CONNECTCODE, &tunnelStatus);
   }
   char *url = nullptr;
   if (curl_easy_getinfo(request->transfer.curlHandle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK) {
      response->effectiveURL = UtilSafeStrdup0(url);
   }
   if (request->result.localError != 0) {
      response->errorCode = request->result.localError;
   } else {
      response->errorCode = SkiffMapCurlResult(request->result.curlResult, tunnelStatus);
   }
   response->errorDetail = SkiffErrorDetail(request, response->errorCode);
   long version = 0;
   if (curl_easy_getinfo(request->transfer.curlHandle, CURLINFO_HTTP_VERSION, &version) ==
          CURLE_OK &&
       response->responseCode != 0) {
      response->httpVersion = SkiffHttpVersionFromCurl(version);
   }

   // The receive buffer is not read again once the request is done: hand
   // its bytes to the response instead of copying them.
   size_t size = 0;
   response->content = DynBuf_Detach(&request->result.recvBuf, &size);
   response->content[size] = '\0';
   response->contentSize = size;

   if (traceEnabled) {
      SkiffTraceLog("Skiff: RECEIVED RECEIVED RECEIVED RECEIVED RECEIVED RECEIVED\n");
      SkiffTraceLog("  Content-Length: %" SKIFF_FMT_SIZE ".\n", size);
      // Only the first bytes: a body may be large or hold secrets of its own.
      const int shown =
         static_cast<int>(size < SKIFF_TRACE_BODY_BYTES ? size : SKIFF_TRACE_BODY_BYTES);
      SkiffTraceLog("  Content: %.*s%s\n\n", shown, response->content,
                    size > SKIFF_TRACE_BODY_BYTES ? " ..." : "");
   }
   // Last: the procedure may free the request or shut the library down.
   request->options.onSentProc(request, response, request->options.clientData);
}

void SKIFF_CALL SkiffDeliverCompletions(void * /*clientData*/)
{
   SkiffApiScope gate;
   if (libraryState == nullptr) {
      return;
   }
   libraryState->deliveryTimerArmed = false; // a one-shot: the host has dropped it
   const uint64_t last = skiffDeliverySeq;
   // Each delivery takes its request out of the queue; its procedure may
   // take others out, add new ones or end the library (at once, or once
   // this callback returns when it was asked for inside libcurl).
   while (libraryState != nullptr && !libraryState->shutdownPending) {
      SkiffRequest *request = libraryState->deliveryHead;
      if (request == nullptr || request->links.deliverySeq > last) {
         break;
      }
      SkiffDeliverCompletion(request);
   }
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_FreeResponse(SkiffResponse *response)
{
   SkiffApiScope gate;
   if (response != nullptr) {
      free(response->content);
      free(response->effectiveURL);
      free(response->errorDetail);
      free(response);
   }
}
