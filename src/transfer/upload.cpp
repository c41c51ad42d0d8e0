// The send path: libcurl pulls the body of a POST or PUT through the read
// callback, and asks the ioctl callback to restart it when it sends the
// body again.
#include "core/internal.h"

// The next piece of the body from its source; the request waits for the
// response once the piece that ends the body is read.
static size_t SkiffReadBodyPiece(SkiffRequest *request, char *buffer, size_t size, size_t nmemb,
                                 uint64_t length)
{
   // libcurl counts a piece only once it has gone out, after this call:
   // in a throttled group the piece stays small against the share.
   size_t piece = SkiffBandwidthPieceLimit(request, SKIFF_DIRECTION_UPLOAD);
   if (size != 0 && size * nmemb > piece) {
      nmemb = piece > size ? piece / size : 1;
   }
   size_t result =
      request->options.body->ops->read(request->options.body->privateData, buffer, size, nmemb);
   if (result == static_cast<size_t>(-1)) {
      return CURL_READFUNC_ABORT;
   }
   if (result <= size * nmemb && request->transfer.sendStats.transferredBytes + result == length &&
       result != 0) {
      // libcurl stops asking once it holds the announced length, so the
      // call that ends the body is the last one: from here on the
      // request waits for the response.
      request->state = SKIFF_STATE_WAITING;
   }
   return result;
}

size_t SkiffReadCallback(char *buffer, size_t size, size_t nmemb, void *userdata)
{
   SkiffCurlCallbackScope scope;
   SkiffRequest *request = static_cast<SkiffRequest *>(userdata);
   // Cancelled, freed or failed while libcurl still runs it.
   if (SkiffTransferStopped(request)) {
      return CURL_READFUNC_ABORT;
   }
   // A caller pause libcurl could not take yet holds from here.
   if (request->transfer.pausedMask & CURLPAUSE_SEND) {
      return CURL_READFUNC_PAUSE;
   }

   SkiffEnterDataCallback(&request->transfer.readCallbackDepth, "SkiffReadCallback");

   curl_off_t sent = 0;
   curl_easy_getinfo(request->transfer.curlHandle, CURLINFO_SIZE_UPLOAD_T, &sent);
   SkiffBandwidthUpdate(&request->transfer.sendStats, sent > 0 ? static_cast<uint64_t>(sent) : 0);

   if (SkiffBandwidthHold(request, SKIFF_DIRECTION_UPLOAD)) {
      request->transfer.readCallbackDepth--;
      return CURL_READFUNC_PAUSE;
   }

   SkiffBandwidthTrimWindow(&request->transfer.sendStats,
                            SkiffBandwidthLimitOf(request, SKIFF_DIRECTION_UPLOAD));
   uint64_t elapsed = request->transfer.sendStats.lastUpdate - request->transfer.lastProgressTime;
   request->transfer.lastProgressTime = request->transfer.sendStats.lastUpdate;
   SkiffNoteActivity(request, request->transfer.sendStats);

   uint64_t length =
      request->options.body != nullptr ? SkiffSourceGetLength(request->options.body) : 0;
   request->state = request->transfer.sendStats.transferredBytes == length ? SKIFF_STATE_WAITING
                                                                           : SKIFF_STATE_SENDING;

   size_t result;
   if (request->options.sendProgressProc != nullptr &&
       request->transfer.sendStats.transferredBytes == length) {
      request->transfer.sendReportedAll = true;
   }
   if (request->options.sendProgressProc != nullptr &&
       !request->options.sendProgressProc(request, 0, nullptr, elapsed,
                                          request->transfer.sendStats.transferredBytes,
                                          request->transfer.sendStats.bytesPerSecond,
                                          request->options.clientData)) {
      request->transfer.pausedMask |= CURLPAUSE_SEND;
      result = CURL_READFUNC_PAUSE;
   } else if (request->options.body == nullptr) {
      // A POST or PUT made without a body sends an empty one.
      result = 0;
   } else {
      result = SkiffReadBodyPiece(request, buffer, size, nmemb, length);
   }
   if (SkiffTransferStopped(request)) {
      // The procedure or the source cancelled or freed the request.
      result = CURL_READFUNC_ABORT;
   }
   request->transfer.readCallbackDepth--;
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
      // libcurl sends the body again (a 307 or 308 redirect, an
      // authentication round): a source without a rewind, or one that
      // cannot go back, ends this transfer with libcurl's restart failure.
      if (request->options.body != nullptr) {
         const SkiffSourceOps *ops = request->options.body->ops;
         if (ops->rewind == nullptr || !ops->rewind(request->options.body->privateData)) {
            Log("Skiff: Request %p has to send its body again, but its source cannot be "
                "rewound.\n",
                static_cast<void *>(request));
            return CURLIOE_FAILRESTART;
         }
         if (SkiffTransferStopped(request)) {
            return CURLIOE_FAILRESTART; // the rewind cancelled or freed the request
         }
      }
      SkiffBandwidthReset(&request->transfer.sendStats);
      SkiffBandwidthReset(&request->transfer.recvStats);
      request->transfer.bodySent = false;
      request->transfer.sendReportedAll = false;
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
   if (request->transfer.bodySent) {
      return 0;
   }
   uint64_t length =
      request->options.body != nullptr ? SkiffSourceGetLength(request->options.body) : 0;
   uint64_t sent = ulnow > 0 ? static_cast<uint64_t>(ulnow) : 0;
   if (sent < length) {
      return 0;
   }
   if (length == 0) {
      long requestSize = 0; // the bytes of request heads written so far
      if (curl_easy_getinfo(request->transfer.curlHandle, CURLINFO_REQUEST_SIZE, &requestSize) !=
             CURLE_OK ||
          requestSize <= 0) {
         return 0;
      }
   }
   request->transfer.bodySent = true;
   SkiffEnterDataCallback(&request->transfer.readCallbackDepth, "SkiffUploadProgressCallback");
   SkiffBandwidthUpdate(&request->transfer.sendStats, sent);
   SkiffNoteActivity(request, request->transfer.sendStats);
   if (request->state == SKIFF_STATE_SENDING) {
      request->state = SKIFF_STATE_WAITING;
   }
   if (!request->transfer.sendReportedAll && request->options.sendProgressProc != nullptr) {
      request->transfer.sendReportedAll = true;
      uint64_t elapsed =
         request->transfer.sendStats.lastUpdate - request->transfer.lastProgressTime;
      request->transfer.lastProgressTime = request->transfer.sendStats.lastUpdate;
      // Nothing is left to hold back: a refusal changes nothing.
      (void)request->options.sendProgressProc(request, 0, nullptr, elapsed,
                                              request->transfer.sendStats.transferredBytes,
                                              request->transfer.sendStats.bytesPerSecond,
                                              request->options.clientData);
   }
   request->transfer.readCallbackDepth--;
   // The procedure may have cancelled or freed the request.
   return SkiffTransferStopped(request) ? 1 : 0;
}
