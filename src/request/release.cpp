// Cancelling, freeing and querying requests.
#include <cstdlib>
#include <cstring>

#include "core/gate.h"
#include "cookies/cookies.h"
#include "request/request.h"

bool SkiffRemoveFromMulti(SkiffRequest *request)
{
   // A handle is in the multi handle only while the library runs.
   // NOLINTNEXTLINE(clang-analyzer-core.NullDereference)
   CURLMcode rc = curl_multi_remove_handle(SkiffMultiOf(request), request->transfer.curlHandle);
   if (rc != CURLM_OK) {
      Warning("Skiff: curl_multi_remove_handle failed for request %p: %s.\n",
              static_cast<void *>(request), curl_multi_strerror(rc));
      return false;
   }
   request->transfer.inMulti = false;
   SkiffOriginRelease(request);
   return true;
}

// A cancel ends the transfer without a completion (see
// SkiffEndTransfer).
static void SkiffCancel(SkiffRequest *request)
{
   SkiffEndTransfer(request, SKIFF_END_CANCELLED, SKIFF_ERROR_NONE);
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_CancelRequest(SkiffRequest *request)
{
   SkiffApiScope gate;
   if (request == nullptr) {
      return;
   }
   const bool queued = request->phase == SKIFF_PHASE_QUEUED;
   SkiffCancel(request);
   // Sent but never started: the shutdown still frees it, as it frees
   // every request sent, without taking a place of the cap meanwhile.
   if (queued && libraryState != nullptr && !libraryState->shuttingDown) {
      SkiffPointerSetInsert(libraryState->cancelledUnstarted, request);
   }
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_AbortRequest(SkiffRequest *request,
                                                           const char *reason)
{
   SkiffApiScope gate;
   if (reason != nullptr) {
      // One line, of a bounded length, whatever the text holds.
      char line[512];
      size_t n = 0;
      for (; reason[n] != '\0' && n + 1 < sizeof line; n++) {
         unsigned char c = static_cast<unsigned char>(reason[n]);
         line[n] = c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
      }
      line[n] = '\0';
      if (request != nullptr) {
         Warning("Skiff: Request %p aborted: %s\n", static_cast<void *>(request), line);
      } else {
         Warning("Skiff: %s\n", line);
      }
   }
   if (request == nullptr || libraryState == nullptr || libraryState->shutdownPending) {
      return false;
   }
   if (request->phase == SKIFF_PHASE_QUEUED) {
      SkiffCompleteFailedStart(request, SKIFF_ERROR_ABORTED);
      return true;
   }
   // Running, or inside its start: a request that ended, or that libcurl
   // has finished, keeps its own end.
   if (request->phase != SKIFF_PHASE_RUNNING || SkiffTransferStopped(request)) {
      return false;
   }
   // Its callbacks stop it from now on; it leaves the multi handle and is
   // completed once libcurl is off the stack.
   SkiffFailRequest(request, SKIFF_ERROR_ABORTED);
   return true;
}

void SkiffReleaseRequest(SkiffRequest *request)
{
   bool wasListed = libraryState != nullptr && !libraryState->shuttingDown &&
                    SkiffPointerSetContains(libraryState->requests, request);
   if (libraryState != nullptr && libraryState->cancelledUnstarted != nullptr) {
      SkiffPointerSetRemove(libraryState->cancelledUnstarted, request);
   }
   SkiffLifeRelease(request);
   SkiffFreeResponseHeaders(request);
   DynBuf_Destroy(&request->result.recvBuf);
   // A file cookie jar is written here, before the options let it go.  A
   // handle libcurl still holds (its removal refused) is cleaned up, never
   // kept for reuse.
   SkiffReleaseEasyHandle(request);
   SkiffFreeRedirectHeaders(request);
   SkiffFreeRequestOptions(&request->options);
   if (wasListed) {
      SkiffPointerSetRemove(libraryState->requests, request);
      SkiffNoteRequestFreed();
      // Room was made: a queued request starts at the next turn of the
      // host loop, even if no transfer is left to run the driver.
      if (libraryState->pendingQueue->count > 0) {
         SkiffArmDriverTimer();
      }
   }
   free(request);
}

void SkiffFreeRequestOptions(SkiffRequestOptions *options)
{
   free(options->url);
   free(options->sslCAFile);
   free(options->sslCAPath);
   free(options->sslCrlFilePath);
   curl_slist_free_all(options->requestHeaders);
   free(options->userName);
   UtilFreeSecret(options->password);
   free(options->userAgent);
   free(options->proxy);
   free(options->proxyUserName);
   UtilFreeSecret(options->proxyPassword);
   free(options->customMethod);
   free(options->acceptEncoding);
   curl_slist_free_all(options->connectTo);
   SkiffCookieJarRelease(options->cookieJar);
   if (options->ownBody) {
      Skiff_FreeSource(options->body);
   }
   *options = SkiffRequestOptions{};
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_FreeRequest(SkiffRequest *request)
{
   SkiffApiScope gate;
   if (request == nullptr) {
      return;
   }
   if (libraryState != nullptr && SkiffInsideCurl()) {
      // libcurl may still call the request's callbacks in this pass: they
      // find it done and stop its transfer; it is released once libcurl
      // has returned.  To the caller it is gone now.
      if (request->links.deferredWork & SKIFF_DEFER_FREE) {
         return;
      }
      SkiffLifeRelease(request);
      SkiffDeferWork(request, SKIFF_DEFER_FREE);
      return;
   }
   SkiffReleaseRequest(request);
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_GetState(SkiffRequest *request,
                                                       SkiffRequestState *state)
{
   SkiffApiScope gate;
   if (request == nullptr || state == nullptr) {
      return false;
   }
   *state = request->state;
   return true;
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_GetResponseCode(SkiffRequest *request, int32_t *code)
{
   SkiffApiScope gate;
   if (request == nullptr || code == nullptr || request->transfer.curlHandle == nullptr) {
      return false;
   }
   long value = 0;
   if (curl_easy_getinfo(request->transfer.curlHandle, CURLINFO_RESPONSE_CODE, &value) !=
       CURLE_OK) {
      return false;
   }
   if (request->transfer.attempt.head.open && request->transfer.attempt.transferDone) {
      value = 0; // the head was cut off: no response
   }
   *code = static_cast<int32_t>(value);
   return true;
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_GetEffectiveURL(SkiffRequest *request,
                                                              const char **url)
{
   SkiffApiScope gate;
   if (request == nullptr || url == nullptr || request->transfer.curlHandle == nullptr) {
      return false;
   }
   char *value = nullptr;
   if (curl_easy_getinfo(request->transfer.curlHandle, CURLINFO_EFFECTIVE_URL, &value) !=
       CURLE_OK) {
      return false;
   }
   *url = value;
   return true;
}

extern "C" SKIFF_EXTERN uint32_t SKIFF_CALL Skiff_GetNumResponseHeaders(SkiffRequest *request)
{
   SkiffApiScope gate;
   return request != nullptr ? request->result.numResponseHeaders : 0;
}

extern "C" SKIFF_EXTERN const char *SKIFF_CALL Skiff_GetResponseHeader(SkiffRequest *request,
                                                                       uint32_t index)
{
   SkiffApiScope gate;
   if (request == nullptr || index >= request->result.numResponseHeaders) {
      return nullptr;
   }
   // Whole blocks are skipped by their count, then the lines of the one
   // that holds the entry.
   SkiffHeaderBlock *block = request->result.responseHeaders;
   while (block != nullptr && index >= block->lines) {
      index -= block->lines;
      block = block->next;
   }
   if (block == nullptr) {
      return nullptr;
   }
   const char *line = block->Text();
   for (; index > 0; index--) {
      line += strlen(line) + 1;
   }
   return line;
}
