// The send path: libcurl pulls the body of a POST or PUT through the read
// callback, and asks the ioctl callback to restart it when it sends the
// body again.
#include "core/internal.h"

size_t SkiffReadCallback(char *buffer, size_t size, size_t nmemb, void *userdata)
{
   SkiffCurlCallbackScope scope;
   SkiffRequest *request = static_cast<SkiffRequest *>(userdata);
   // Cancelled, freed or failed while libcurl still runs it.
   if (SkiffTransferStopped(request)) {
      return CURL_READFUNC_ABORT;
   }
   // A caller pause libcurl could not take yet holds from here.
   if (request->pausedMask & CURLPAUSE_SEND) {
      return CURL_READFUNC_PAUSE;
   }

   SkiffEnterDataCallback(&request->readCallbackDepth, "SkiffReadCallback");

   curl_off_t sent = 0;
   curl_easy_getinfo(request->curlHandle, CURLINFO_SIZE_UPLOAD_T, &sent);
   SkiffBandwidthUpdate(&request->sendStats, sent > 0 ? static_cast<uint64_t>(sent) : 0);

   if (SkiffBandwidthHold(request, SKIFF_DIRECTION_UPLOAD)) {
      request->readCallbackDepth--;
      return CURL_READFUNC_PAUSE;
   }

   SkiffBandwidthTrimWindow(&request->sendStats, SkiffBandwidthLimitOf(request, SKIFF_DIRECTION_UPLOAD));
   uint64_t elapsed = request->sendStats.lastUpdate - request->lastProgressTime;
   request->lastProgressTime = request->sendStats.lastUpdate;
   SkiffGetCurrentTime(&request->lastActivityTime);

   uint64_t length = request->body != nullptr ? SkiffSourceGetLength(request->body) : 0;
   request->state = request->sendStats.transferredBytes == length ? SKIFF_STATE_WAITING
                                                                   : SKIFF_STATE_SENDING;

   size_t result;
   if (request->sendProgressProc != nullptr && request->sendStats.transferredBytes == length) {
      request->sendReportedAll = true;
   }
   if (request->sendProgressProc != nullptr &&
       !request->sendProgressProc(request, 0, nullptr, elapsed,
                                  request->sendStats.transferredBytes,
                                  request->sendStats.bytesPerSecond, request->clientData)) {
      request->pausedMask |= CURLPAUSE_SEND;
      result = CURL_READFUNC_PAUSE;
   } else if (request->body == nullptr) {
      // A POST or PUT made without a body sends an empty one.
      result = 0;
   } else {
      // libcurl counts a piece only once it has gone out, after this call:
      // in a throttled group the piece stays small against the share.
      size_t piece = SkiffBandwidthPieceLimit(request, SKIFF_DIRECTION_UPLOAD);
      if (size != 0 && size * nmemb > piece) {
         nmemb = piece > size ? piece / size : 1;
      }
      result = request->body->ops->read(request->body->privateData, buffer, size, nmemb);
      if (result == static_cast<size_t>(-1)) {
         result = CURL_READFUNC_ABORT;
      } else if (result <= size * nmemb && request->sendStats.transferredBytes + result == length &&
                 result != 0) {
         // libcurl stops asking once it holds the announced length, so the
         // call that ends the body is the last one: from here on the
         // request waits for the response.
         request->state = SKIFF_STATE_WAITING;
      }
   }
   if (SkiffTransferStopped(request)) {
      // The procedure or the source cancelled or freed the request.
      result = CURL_READFUNC_ABORT;
   }
   request->readCallbackDepth--;
   return result;
}

curlioerr SkiffIoctlCallback(CURL * /*handle*/, int command, void *userdata)
{
   SkiffCurlCallbackScope scope;
   SkiffRequest *request = static_cast<SkiffRequest *>(userdata);
   if (SkiffTransferStopped(request)) {
      return CURLIOE_FAILRESTART;
   }
   switch (command) {
   case CURLIOCMD_NOP:
      return CURLIOE_OK;
   case CURLIOCMD_RESTARTREAD:
      if (request->body != nullptr && !request->body->ops->rewind(request->body->privateData)) {
         return CURLIOE_FAILRESTART;
      }
      SkiffBandwidthReset(&request->sendStats);
      SkiffBandwidthReset(&request->recvStats);
      request->bodySent = false;
      request->sendReportedAll = false;
      return CURLIOE_OK;
   default:
      return CURLIOE_UNKNOWNCMD;
   }
}

// libcurl's progress callback, set for requests that send a body: notices
// when the request and its whole body have gone out, which the read
// callback cannot see for an empty body (libcurl never asks for it) nor for
// a body that one read gave whole (libcurl asks no more once it holds the
// announced length).  The request then waits for the answer, and the send
// progress procedure gets the body's full length once, if no report of the
// read callback carried it.
int SkiffUploadProgressCallback(void *clientp, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/,
                                curl_off_t /*ultotal*/, curl_off_t ulnow)
{
   SkiffCurlCallbackScope scope;
   SkiffRequest *request = static_cast<SkiffRequest *>(clientp);
   if (SkiffTransferStopped(request)) {
      return 1; // cancelled, freed or failed while libcurl still runs it
   }
   if (request->bodySent) {
      return 0;
   }
   uint64_t length = request->body != nullptr ? SkiffSourceGetLength(request->body) : 0;
   uint64_t sent = ulnow > 0 ? static_cast<uint64_t>(ulnow) : 0;
   if (sent < length) {
      return 0;
   }
   if (length == 0) {
      long requestSize = 0; // the bytes of request heads written so far
      if (curl_easy_getinfo(request->curlHandle, CURLINFO_REQUEST_SIZE, &requestSize) != CURLE_OK ||
          requestSize <= 0) {
         return 0;
      }
   }
   request->bodySent = true;
   SkiffEnterDataCallback(&request->readCallbackDepth, "SkiffUploadProgressCallback");
   SkiffBandwidthUpdate(&request->sendStats, sent);
   SkiffGetCurrentTime(&request->lastActivityTime);
   if (request->state == SKIFF_STATE_SENDING) {
      request->state = SKIFF_STATE_WAITING;
   }
   if (!request->sendReportedAll && request->sendProgressProc != nullptr) {
      request->sendReportedAll = true;
      uint64_t elapsed = request->sendStats.lastUpdate - request->lastProgressTime;
      request->lastProgressTime = request->sendStats.lastUpdate;
      // Nothing is left to hold back: a refusal changes nothing.
      (void)request->sendProgressProc(request, 0, nullptr, elapsed,
                                      request->sendStats.transferredBytes,
                                      request->sendStats.bytesPerSecond, request->clientData);
   }
   request->readCallbackDepth--;
   // The procedure may have cancelled or freed the request.
   return SkiffTransferStopped(request) ? 1 : 0;
}
