// The send path: libcurl pulls the body of a POST or PUT through the read
// callback, and asks the ioctl callback to restart it when it sends the
// body again.
#include "transfer/transfer.h"
#include "core/gate.h"
#include "request/request.h"

// The metering of the body going out, as libcurl reports it sent: the
// rate measurement takes the bytes, the group's throttle may hold the
// transfer (mayHold; false once nothing is left to hold back), the
// measurement window is trimmed to the limit in force and the transfer
// shows life.  The request waits for the response once the whole body is
// out.  False when the throttle holds it (the read callback pauses).
static bool SkiffMeterSent(SkiffRequest *request, uint64_t sent, bool mayHold)
{
   SkiffTransferStats *stats = &request->transfer.sendStats;
   SkiffBandwidthUpdate(stats, sent);
   if (mayHold && SkiffBandwidthHold(request, SKIFF_DIRECTION_UPLOAD)) {
      return false;
   }
   SkiffBandwidthTrimWindow(stats, SkiffBandwidthLimitOf(request, SKIFF_DIRECTION_UPLOAD));
   SkiffNoteActivity(request, *stats);
   // An answer that came before the body was out stays the state.
   if (request->state != SKIFF_STATE_RECEIVING) {
      request->state = stats->transferredBytes >= request->transfer.bodyLength
                          ? SKIFF_STATE_WAITING
                          : SKIFF_STATE_SENDING;
   }
   return true;
}

// Reports the body's progress to the send progress procedure (if any); the
// report of the body's full length is noted.  False when the procedure
// refused (the send side pauses); *running false when it ended the
// transfer.
static bool SkiffReportSent(SkiffRequest *request, bool *running)
{
   const SkiffTransferStats &stats = request->transfer.sendStats;
   const uint64_t elapsed = SkiffTakeProgressElapsed(request, stats);
   SkiffProgressProc proc = request->options.sendProgressProc;
   *running = true;
   if (proc == nullptr) {
      return true;
   }
   if (stats.transferredBytes >= request->transfer.bodyLength) {
      request->transfer.attempt.sendReportedAll = true;
   }
   bool accepted = true;
   // The procedure may call any exported function (skiff.h): what it asks
   // of libcurl waits until libcurl has returned.
   *running = SkiffRunCallerCode(request, [&] {
      accepted = proc(request, 0, nullptr, elapsed, stats.transferredBytes, stats.bytesPerSecond,
                      request->options.clientData);
   });
   return accepted;
}

// The next piece of the body from its source; the request waits for the
// response once the piece that ends the body is read.
static size_t SkiffReadBodyPiece(SkiffRequest *request, char *buffer, size_t size, size_t nmemb)
{
   // libcurl counts a piece only once it has gone out, after this call:
   // in a throttled group the piece stays small against the share.
   size_t piece = SkiffBandwidthPieceLimit(request, SKIFF_DIRECTION_UPLOAD);
   if (size != 0 && size * nmemb > piece) {
      nmemb = piece > size ? piece / size : 1;
   }
   SkiffSource *body = request->options.body;
   size_t result = 0;
   if (!SkiffRunCallerCode(request, [&] {
          result = body->ops->read(body->privateData, buffer, size, nmemb);
       })) {
      return CURL_READFUNC_ABORT; // the source cancelled or freed the request
   }
   if (result == static_cast<size_t>(-1)) {
      return CURL_READFUNC_ABORT;
   }
   if (result <= size * nmemb &&
       request->transfer.sendStats.transferredBytes + result == request->transfer.bodyLength &&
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
   curl_off_t sent = 0;
   curl_easy_getinfo(request->transfer.curlHandle, CURLINFO_SIZE_UPLOAD_T, &sent);
   if (!SkiffMeterSent(request, sent > 0 ? static_cast<uint64_t>(sent) : 0, true)) {
      return CURL_READFUNC_PAUSE;
   }
   bool running = true;
   if (!SkiffReportSent(request, &running)) {
      if (!running) {
         return CURL_READFUNC_ABORT;
      }
      request->transfer.pausedMask |= CURLPAUSE_SEND;
      return CURL_READFUNC_PAUSE;
   }
   if (!running) {
      return CURL_READFUNC_ABORT; // the procedure cancelled or freed the request
   }
   if (request->options.body == nullptr) {
      return 0; // a POST or PUT made without a body sends an empty one
   }
   return SkiffReadBodyPiece(request, buffer, size, nmemb);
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
         SkiffSource *body = request->options.body;
         bool rewound = false;
         if (body->ops->rewind != nullptr && !SkiffRunCallerCode(request, [&] {
                rewound = body->ops->rewind(body->privateData);
             })) {
            return CURLIOE_FAILRESTART; // the rewind cancelled or freed the request
         }
         if (!rewound) {
            Log("Skiff: Request %p has to send its body again, but its source cannot be "
                "rewound.\n",
                static_cast<void *>(request));
            return CURLIOE_FAILRESTART;
         }
      }
      SkiffBandwidthReset(&request->transfer.sendStats);
      SkiffBandwidthReset(&request->transfer.recvStats);
      request->transfer.attempt.bodySent = false;
      request->transfer.attempt.sendReportedAll = false;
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
   if (request->transfer.attempt.bodySent) {
      return 0;
   }
   uint64_t sent = ulnow > 0 ? static_cast<uint64_t>(ulnow) : 0;
   if (sent < request->transfer.bodyLength) {
      return 0;
   }
   if (request->transfer.bodyLength == 0) {
      long requestSize = 0; // the bytes of request heads written so far
      if (curl_easy_getinfo(request->transfer.curlHandle, CURLINFO_REQUEST_SIZE, &requestSize) !=
             CURLE_OK ||
          requestSize <= 0) {
         return 0;
      }
   }
   request->transfer.attempt.bodySent = true;
   SkiffMeterSent(request, sent, false);
   bool running = true;
   if (!request->transfer.attempt.sendReportedAll && request->options.sendProgressProc != nullptr) {
      // Nothing is left to hold back: a refusal changes nothing.
      (void)SkiffReportSent(request, &running);
   }
   return running ? 0 : 1;
}
