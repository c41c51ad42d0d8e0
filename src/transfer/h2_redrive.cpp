// A wake-up of an HTTP/2 transfer after each call into libcurl that handed
// it body data, for libcurl versions that can leave the last frames of a
// stream unread.
//
// libcurl 7.88 reads an HTTP/2 connection 32 KiB at a time into a buffer
// of the connection, and hands each transfer at most its own buffer
// (16 KiB unless it reads in large steps) per read.  When a DATA frame does not fit,
// the HTTP/2 layer stops there, keeps the frame's rest aside and leaves
// the frames after it in the connection buffer.  The next read of the
// transfer returns the rest, but nothing asks for the read after that:
// the read loop goes on only while the socket has data (the HTTP/2
// layer's own test for buffered input compares the wrong way round), and
// that read schedules no further run of the transfer.  When those frames
// were the last of the stream (the socket has nothing more to say), the
// transfer waits for ever with the end of its body in libcurl's buffer.
// It happens more often when a transfer was held (by the receive budget,
// the caller or its group), since the peer's data pile up meanwhile and
// come in full reads, but also without.
//
// libcurl 7.88.1: lib/http2.c, cf_h2_recv() (the branch that returns
// stream->pausedata sets the drain flag but arms no run of the transfer)
// and cf_h2_data_pending() (nread_inbuf > inbuflen is never true), with
// the loop of readwrite_data() in lib/transfer.c that asks
// data_pending().
//
// The cure: from the next turn of the host loop the transfer is woken on
// its own.  Setting a pause bit it does not hold (the send side's) and
// clearing it again makes libcurl run that transfer at its next timer pass
// and read as if its socket were readable: the frames leave the buffer.
// Nothing stays paused, and no other transfer is run (one that is held
// must not read: libcurl would keep and decode what it reads).  libcurl cannot name the socket of a running transfer
// (CURLINFO_ACTIVESOCKET answers only once it is done), or the socket
// would be driven instead.  The wake-up is armed by body data handed on,
// so it ends by itself once the data stop.
#include "transfer/transfer.h"
#include "core/gate.h"
#include "flow/flow.h"
#include "request/request.h"

bool SkiffLibcurlStrandsH2Input(void)
{
   // Seen with 7.88.1; the receive path of the HTTP/2 layer was rewritten
   // in 8.1.0.  Versions in between are taken as affected.
   static const bool strands = curl_version_info(CURLVERSION_NOW)->version_num < 0x080100;
   return strands;
}

bool SkiffIsHttp2Transfer(SkiffRequest *request)
{
   long version = 0;
   return curl_easy_getinfo(request->transfer.curlHandle, CURLINFO_HTTP_VERSION, &version) ==
             CURLE_OK &&
          version == CURL_HTTP_VERSION_2_0;
}

// The next turn of the host loop after a call into libcurl that handed the
// transfer body data.  A held transfer is left alone: the resume that ends
// its hold runs it.  So is one whose caller paused its send side (the bit
// is not free to toggle; such a transfer is rare and still runs whenever
// its socket does).
static void SKIFF_CALL SkiffH2RedriveCallback(void *clientData)
{
   SkiffApiScope gate(SKIFF_FROM_HOST);
   SkiffRequest *request = static_cast<SkiffRequest *>(clientData);
   request->transfer.h2RedrivePending = false;
   const int bits = SkiffCurlPauseBits(request);
   if (SkiffTransferStopped(request) || request->transfer.attempt.transferDone ||
       !request->transfer.inMulti || request->transfer.budgetHeld ||
       request->transfer.throttleHeld || (bits & (CURLPAUSE_RECV | CURLPAUSE_SEND)) != 0) {
      return;
   }
   CURL *easy = request->transfer.curlHandle;
   SkiffNoteCurlEntry();
   if (curl_easy_pause(easy, bits | CURLPAUSE_SEND) != CURLE_OK) {
      return; // not paused: nothing to undo
   }
   SkiffNoteCurlEntry();
   CURLcode rc = curl_easy_pause(easy, bits);
   if (rc != CURLE_OK) {
      // libcurl would keep the send side paused for good.
      Warning("Skiff: curl_easy_pause failed for request %p: %s.\n", static_cast<void *>(request),
              curl_easy_strerror(rc));
      SkiffFailRequest(request, SKIFF_ERROR_TRANSFER);
   }
}

void SkiffNoteH2Receive(SkiffRequest *request)
{
   if (request->transfer.h2RedrivePending || !SkiffLibcurlStrandsH2Input() ||
       !SkiffIsHttp2Transfer(request)) {
      return;
   }
   if (SkiffRegisterTimer(SKIFF_POLL_ONESHOT, SkiffH2RedriveCallback, request, 0) != 0) {
      // Without it the transfer may wait for ever.
      Warning("Skiff: The host refused the wake-up callback of request %p.\n",
              static_cast<void *>(request));
      SkiffFailRequest(request, SKIFF_ERROR_HOST_REFUSED);
      return;
   }
   request->transfer.h2RedrivePending = true;
}

void SkiffRemoveH2Redrive(SkiffRequest *request)
{
   if (request->transfer.h2RedrivePending) {
      request->transfer.h2RedrivePending = false;
      SkiffRemoveTimer(SKIFF_POLL_ONESHOT, SkiffH2RedriveCallback, request);
   }
}
