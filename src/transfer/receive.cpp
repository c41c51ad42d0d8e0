// The receive path: every chunk of response body passes the rate
// measurement, the bandwidth throttle and the caller's progress procedure
// before it is kept.
#include "transfer/transfer.h"
#include "core/gate.h"
#include "platform/os.h"
#include "flow/flow.h"
#include "request/request.h"

void SkiffNoteActivity(SkiffRequest *request, const SkiffTransferStats &updated)
{
   if (updated.lastUpdate != 0) {
      request->transfer.lastActivityTime = updated.lastUpdate;
   } else {
      SkiffGetCurrentTime(&request->transfer.lastActivityTime);
   }
}

uint64_t SkiffTakeProgressElapsed(SkiffRequest *request, const SkiffTransferStats &updated)
{
   uint64_t elapsed = updated.lastUpdate - request->transfer.lastProgressTime;
   request->transfer.lastProgressTime = updated.lastUpdate;
   return elapsed;
}

// The metering of received data, before the caller sees them: the rate
// measurement takes the bytes libcurl has received, the group's throttle
// may hold the transfer, the measurement window is trimmed to the limit in
// force and the transfer shows life.  False when the throttle holds it
// (the write callback pauses); the request is then receiving.
static bool SkiffMeterReceived(SkiffRequest *request)
{
   SkiffTransferStats *stats = &request->transfer.recvStats;
   curl_off_t received = 0;
   curl_easy_getinfo(request->transfer.curlHandle, CURLINFO_SIZE_DOWNLOAD_T, &received);
   SkiffBandwidthUpdate(stats, received > 0 ? static_cast<uint64_t>(received) : 0);
   if (SkiffBandwidthHold(request, SKIFF_DIRECTION_DOWNLOAD)) {
      request->transfer.attempt.recvHeld = true;
      return false;
   }
   SkiffBandwidthTrimWindow(stats, SkiffBandwidthLimitOf(request, SKIFF_DIRECTION_DOWNLOAD));
   SkiffNoteActivity(request, *stats);
   request->state = SKIFF_STATE_RECEIVING;
   return true;
}

// With the body's length announced, its first bytes make room for all of
// it (and the NUL the response adds) in one allocation instead of a series
// of growths.  Up to a bound: a length that is only claimed costs no more
// memory than the bytes that come.
static void SkiffReserveRecvBuffer(SkiffRequest *request)
{
   int64_t length = request->result.recvContentInfo.contentLength;
   DynBuf *buf = &request->result.recvBuf;
   if (buf->size == 0 && length > 0 && length <= SKIFF_RECV_RESERVE_MAX) {
      (void)DynBuf_Reserve(buf, static_cast<size_t>(length) + 1); // else it grows as it goes
   }
}

// Calls of the library into libcurl (see transfer.h).
uint64_t skiffCurlEntries = 0;

uint64_t SkiffBodyLimit(const SkiffRequest *request)
{
   if (request->options.maxBodySize != 0) {
      return request->options.maxBodySize;
   }
   if (request->options.sendFlags & SKIFF_SEND_NO_RECV_BUFFER) {
      return SKIFF_BODY_SIZE_UNLIMITED;
   }
   return request->options.acceptEncoding != nullptr ? SKIFF_DEFAULT_MAX_DECODED_BODY
                                                     : SKIFF_DEFAULT_MAX_KEPT_BODY;
}

bool SkiffPastTotalLimit(SkiffRequest *request)
{
   const uint32_t limitMs = request->options.totalTimeoutMs;
   if (limitMs == 0 || request->transfer.startTime == 0) {
      return false;
   }
   uint64_t now = 0;
   SkiffGetCurrentTime(&now);
   if (now < request->transfer.startTime ||
       now - request->transfer.startTime < static_cast<uint64_t>(limitMs) * 1000u) {
      return false;
   }
   Log("Skiff: Request %p passed its total limit of %u ms while data arrived.\n",
       static_cast<void *>(request), limitMs);
   SkiffLifeStop(request, SKIFF_ERROR_OPERATION_TIMEDOUT);
   return true;
}

static SkiffRequest *handingOver = nullptr;

void SkiffSetHandingOver(SkiffRequest *request)
{
   handingOver = request;
}

// True when the transfer has handed on its budget in the current call into
// libcurl already: it is held, and a zero-delay callback resumes it at the
// next turn of the host loop.  The chunk that reaches the budget still goes
// through, so that every call makes progress.  The budget is the
// transfer's own: one call of the host's runs one socket's transfers
// (several only in a pass over all of them, where libcurl reads at most a
// hundred pieces for each), so transfers that take their usual steps are
// never held, and a held one does not hold the others.
//
// Over HTTP/2 as over HTTP/1.x, with two differences.  libcurl goes on
// reading a held HTTP/2 transfer now and then (and decoding what it
// reads), so the resume hands over all it kept meanwhile (the transfer
// SkiffSetHandingOver names is not counted): handed over a budget at a
// time, the kept output of a well-compressed body would grow with every
// turn.  libcurl bounds what it keeps (SKIFF_DECODED_PIECE_MAX).  And where
// libcurl can leave the end of an HTTP/2 stream unread, the first piece
// of each call arms a wake-up of the transfer (h2_redrive.cpp).
static bool SkiffHoldForTurnBudget(SkiffRequest *request, size_t n)
{
   if (request->transfer.attempt.budgetEntry != skiffCurlEntries) {
      request->transfer.attempt.budgetEntry = skiffCurlEntries;
      request->transfer.attempt.budgetBytes = 0;
      SkiffNoteH2Receive(request);
   }
   if (request == handingOver) {
      return false;
   }
   if (request->transfer.attempt.budgetBytes < SKIFF_RECV_TURN_BUDGET) {
      request->transfer.attempt.budgetBytes += n;
      return false;
   }

   if (!request->transfer.budgetHeld) {
      if (SkiffRegisterTimer(SKIFF_POLL_ONESHOT, SkiffBudgetResumeCallback, request, 0) != 0) {
         // Held without its resume the transfer would wait for ever.
         Warning("Skiff: The host refused the resume callback of request %p.\n",
                 static_cast<void *>(request));
         SkiffFailRequest(request, SKIFF_ERROR_HOST_REFUSED);
         return true;
      }
      request->transfer.budgetHeld = true;
   }
   return true;
}

size_t SkiffWriteCallback(char *data, size_t size, size_t nmemb, void *userdata)
{
   SkiffCurlCallbackScope scope;
   SkiffRequest *request = static_cast<SkiffRequest *>(userdata);
   size_t n = size * nmemb;
   request->transfer.attempt.recvBodySeen = true;
   // Cancelled, freed or failed while libcurl still runs it: the transfer
   // ends here and nothing more is delivered.
   if (SkiffTransferStopped(request)) {
      return 0;
   }
   // A caller pause set where libcurl could not take it (inside a
   // callback, or before the transfer had a connection) holds from here.
   if (request->transfer.pausedMask & CURLPAUSE_RECV) {
      request->transfer.attempt.recvHeld = true;
      return CURL_WRITEFUNC_PAUSE;
   }
   if (SkiffPastTotalLimit(request)) {
      return 0;
   }
   if (request->transfer.budgetHeld || SkiffHoldForTurnBudget(request, n)) {
      request->transfer.attempt.recvHeld = true;
      return CURL_WRITEFUNC_PAUSE;
   }
   if (request->transfer.attempt.recvBodyBytes + n > SkiffBodyLimit(request) ||
       request->transfer.attempt.recvBodyBytes + n < n) {
      Log("Skiff: The body of request %p passed its limit of %" SKIFF_FMT_U64
          " bytes; the transfer ends.\n",
          static_cast<void *>(request), SkiffBodyLimit(request));
      SkiffLifeStop(request, SKIFF_ERROR_BODY_TOO_LARGE);
      return 0;
   }
   if (request->transfer.attempt.head.hasRange && request->options.acceptEncoding == nullptr &&
       request->transfer.attempt.head.bodyBytes + n >
          static_cast<uint64_t>(request->transfer.attempt.head.rangeEnd -
                                request->transfer.attempt.head.rangeStart + 1)) {
      Log("Skiff: The body is longer than its Content-Range; the transfer ends.\n");
      return 0;
   }
   if (!SkiffMeterReceived(request)) {
      return CURL_WRITEFUNC_PAUSE;
   }
   size_t result = n;
   const SkiffTransferStats &stats = request->transfer.recvStats;
   const uint64_t elapsed = SkiffTakeProgressElapsed(request, stats);
   // The procedure may call any exported function (skiff.h): what it asks
   // of libcurl waits until libcurl has returned.
   SkiffProgressProc proc = request->options.recvProgressProc;
   if (proc != nullptr) {
      bool accepted = true;
      if (!SkiffRunCallerCode(request, [&] {
             accepted =
                proc(request, static_cast<uint32_t>(n), data, elapsed, stats.transferredBytes,
                     stats.bytesPerSecond, request->options.clientData);
          })) {
         // The procedure cancelled or freed the request (or shut the
         // library down): not one more byte is kept.
         return 0;
      }
      if (!accepted) {
         request->transfer.pausedMask |= CURLPAUSE_RECV;
         request->transfer.attempt.recvHeld = true;
         result = CURL_WRITEFUNC_PAUSE;
      }
   }
   if (result != CURL_WRITEFUNC_PAUSE &&
       !(request->options.sendFlags & SKIFF_SEND_NO_RECV_BUFFER)) {
      SkiffReserveRecvBuffer(request);
      if (!DynBuf_Append(&request->result.recvBuf, data, n)) {
         Log("Skiff: Failed to allocate memory for received data.\n");
         result = 0;
      }
   }
   if (result == n) {
      request->transfer.attempt.recvBodyBytes += n;
      request->transfer.attempt.head.bodyBytes += n;
   }
   return result;
}
