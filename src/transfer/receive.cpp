// The receive path: every chunk of response body passes the rate
// measurement, the bandwidth throttle and the caller's progress procedure
// before it is kept.
#include "core/internal.h"

int32_t SkiffEnterDataCallback(int32_t *depth, const char *name)
{
   int32_t count = ++*depth;
   if (count != 1) {
      Warning("Skiff: %s: Re-entrant call detected, entry count = %d.  This is considered "
              "unsafe.  Please check that Skiff functions which can modify the request are "
              "not being called from a SkiffProgressProc.\n",
              name, count);
   }
   return count;
}

void SkiffNoteActivity(SkiffRequest *request, const SkiffTransferStats &updated)
{
   if (updated.lastUpdate != 0) {
      request->transfer.lastActivityTime = updated.lastUpdate;
   } else {
      SkiffGetCurrentTime(&request->transfer.lastActivityTime);
   }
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

size_t SkiffWriteCallback(char *data, size_t size, size_t nmemb, void *userdata)
{
   SkiffCurlCallbackScope scope;
   SkiffRequest *request = static_cast<SkiffRequest *>(userdata);
   size_t n = size * nmemb;
   request->transfer.recvBodySeen = true;
   // Cancelled, freed or failed while libcurl still runs it: the transfer
   // ends here and nothing more is delivered.
   if (SkiffTransferStopped(request)) {
      return 0;
   }
   // A caller pause set where libcurl could not take it (inside a
   // callback, or before the transfer had a connection) holds from here.
   if (request->transfer.pausedMask & CURLPAUSE_RECV) {
      return CURL_WRITEFUNC_PAUSE;
   }
   SkiffEnterDataCallback(&request->transfer.writeCallbackDepth, "SkiffWriteCallback");
   size_t result = n;

   curl_off_t received = 0;
   curl_easy_getinfo(request->transfer.curlHandle, CURLINFO_SIZE_DOWNLOAD_T, &received);
   SkiffBandwidthUpdate(&request->transfer.recvStats,
                        received > 0 ? static_cast<uint64_t>(received) : 0);

   if (SkiffBandwidthHold(request, SKIFF_DIRECTION_DOWNLOAD)) {
      request->transfer.writeCallbackDepth--;
      return CURL_WRITEFUNC_PAUSE;
   }

   SkiffBandwidthTrimWindow(&request->transfer.recvStats,
                            SkiffBandwidthLimitOf(request, SKIFF_DIRECTION_DOWNLOAD));
   uint64_t elapsed = request->transfer.recvStats.lastUpdate - request->transfer.lastProgressTime;
   request->transfer.lastProgressTime = request->transfer.recvStats.lastUpdate;
   SkiffNoteActivity(request, request->transfer.recvStats);
   request->state = SKIFF_STATE_RECEIVING;

   if (request->options.recvProgressProc != nullptr &&
       !request->options.recvProgressProc(request, static_cast<uint32_t>(n), data, elapsed,
                                          request->transfer.recvStats.transferredBytes,
                                          request->transfer.recvStats.bytesPerSecond,
                                          request->options.clientData)) {
      request->transfer.pausedMask |= CURLPAUSE_RECV;
      result = CURL_WRITEFUNC_PAUSE;
   }
   if (SkiffTransferStopped(request)) {
      // The procedure cancelled or freed the request (or shut the library
      // down): not one more byte is kept.
      result = 0;
   } else if (result != CURL_WRITEFUNC_PAUSE &&
              !(request->options.sendFlags & SKIFF_SEND_NO_RECV_BUFFER)) {
      SkiffReserveRecvBuffer(request);
      if (!DynBuf_Append(&request->result.recvBuf, data, n)) {
         Log("Skiff: Failed to allocate memory for received data.\n");
         result = 0;
      }
   }
   request->transfer.writeCallbackDepth--;
   return result;
}
