// The read and write callbacks outside a transfer: what they hand back
// and what they keep.
#include <gtest/gtest.h>

#include <string>

#include "core/internal.h"
#include "log_capture.h"

namespace {

using skiff_test::LogCapture;

struct Offer {
   bool accept = true;
   int calls = 0;
   std::string seen;
};

bool SKIFF_CALL Progress(SkiffRequest *, uint32_t size, const void *data, uint64_t, uint64_t,
                         uint64_t, void *clientData)
{
   auto *offer = static_cast<Offer *>(clientData);
   offer->calls++;
   if (data != nullptr) {
      offer->seen.append(static_cast<const char *>(data), size);
   }
   return offer->accept;
}

class Callbacks : public ::testing::Test {
protected:
   void SetUp() override
   {
      request = Skiff_CreateRequest("http://h/", SKIFF_METHOD_POST, nullptr, nullptr, "0123456789");
      request->options.clientData = &offer;
      request->transfer.bodyLength = 10; // asked of the source at the start
   }
   void TearDown() override { Skiff_FreeRequest(request); }
   size_t Write(std::string data)
   {
      return SkiffWriteCallback(data.data(), 1, data.size(), request);
   }
   SkiffRequest *request = nullptr;
   Offer offer;
   LogCapture log;
};

TEST_F(Callbacks, WriteKeepsAcceptedDataAndPausesOnRefusal)
{
   request->options.recvProgressProc = Progress;
   EXPECT_EQ(Write("abc"), 3u);
   EXPECT_EQ(request->state, SKIFF_STATE_RECEIVING);
   EXPECT_NE(request->transfer.lastActivityTime, 0u);
   offer.accept = false;
   EXPECT_EQ(Write("def"), static_cast<size_t>(CURL_WRITEFUNC_PAUSE));
   EXPECT_EQ(request->transfer.pausedMask, static_cast<uint32_t>(CURLPAUSE_RECV));
   EXPECT_EQ(std::string(request->result.recvBuf.data, request->result.recvBuf.size), "abc");
   EXPECT_EQ(offer.seen, "abcdef"); // offered, but not kept

   request->options.sendFlags = SKIFF_SEND_NO_RECV_BUFFER;
   offer.accept = true;
   request->transfer.pausedMask = 0; // as a resume leaves it
   EXPECT_EQ(Write("ghi"), 3u);
   EXPECT_EQ(request->result.recvBuf.size, 3u);

   request->options.sendFlags = 0;
   DynBuf_FailNextGrowths(1);
   std::string big(1 << 20, 'x');
   EXPECT_EQ(Write(big), 0u);
   EXPECT_TRUE(log.Contains("Skiff: Failed to allocate memory for received data.\n"));
}

// An announced length is reserved at the first byte, up to a bound; a
// length only claimed costs no more than the bytes that come.
TEST_F(Callbacks, WriteReservesTheAnnouncedLengthUpToABound)
{
   struct Case {
      int64_t contentLength;
      size_t reservedAtLeast, reservedAtMost;
   } cases[] = {
      {10000, 10001, 10001},       // the body and the NUL
      {-1, 1, 4096},               // unknown: grows as it goes
      {int64_t{1} << 40, 1, 4096}, // beyond the bound
      {SKIFF_RECV_RESERVE_MAX, SKIFF_RECV_RESERVE_MAX + 1, SKIFF_RECV_RESERVE_MAX + 1},
   };
   for (const Case &c : cases) {
      DynBuf_Destroy(&request->result.recvBuf);
      request->result.recvContentInfo.contentLength = c.contentLength;
      EXPECT_EQ(Write("abc"), 3u);
      EXPECT_GE(request->result.recvBuf.allocated, c.reservedAtLeast) << c.contentLength;
      EXPECT_LE(request->result.recvBuf.allocated, c.reservedAtMost) << c.contentLength;
      EXPECT_EQ(std::string(request->result.recvBuf.data, request->result.recvBuf.size), "abc");
   }
   // A reserve that fails leaves the append to grow (and fail) as before.
   DynBuf_Destroy(&request->result.recvBuf);
   request->result.recvContentInfo.contentLength = 10000;
   DynBuf_FailNextGrowths(1);
   EXPECT_EQ(Write("abc"), 0u);
   EXPECT_EQ(Write("abc"), 3u);
}

TEST_F(Callbacks, ReadReportsBeforeItReadsAndPausesOnRefusal)
{
   request->options.sendProgressProc = Progress;
   char buf[4];
   EXPECT_EQ(SkiffReadCallback(buf, 1, sizeof buf, request), 4u);
   EXPECT_EQ(request->state, SKIFF_STATE_SENDING);
   EXPECT_EQ(offer.calls, 1);
   EXPECT_EQ(offer.seen, ""); // the send direction carries no data
   offer.accept = false;
   EXPECT_EQ(SkiffReadCallback(buf, 1, sizeof buf, request),
             static_cast<size_t>(CURL_READFUNC_PAUSE));
   EXPECT_EQ(request->transfer.pausedMask, static_cast<uint32_t>(CURLPAUSE_SEND));
   offer.accept = true;
   request->transfer.pausedMask = 0;                              // as a resume leaves it
   EXPECT_EQ(SkiffReadCallback(buf, 1, sizeof buf, request), 4u); // same position as before
   EXPECT_EQ(std::string(buf, 4), "4567");
   EXPECT_EQ(SkiffReadCallback(buf, 1, sizeof buf, request), 2u);
   EXPECT_EQ(std::string(buf, 2), "89");
}

// A caller pause holds from the next call even where libcurl has not
// taken it; a request that is done (cancelled or freed while libcurl runs
// it) or failed by the library ends its transfer, and its procedures are
// not called again.
TEST_F(Callbacks, PausedOrStoppedRequestsTakeNothing)
{
   request->options.recvProgressProc = Progress;
   request->options.sendProgressProc = Progress;
   struct Case {
      const char *what;
      uint32_t pausedMask;
      SkiffRequestState state;
      SkiffPhase phase;
      SkiffErrorCode localError;
      size_t write, read;
      curlioerr restart;
   } cases[] = {
      {"receive paused", CURLPAUSE_RECV, SKIFF_STATE_RECEIVING, SKIFF_PHASE_RUNNING, 0,
       CURL_WRITEFUNC_PAUSE, 4, CURLIOE_OK},
      {"send paused", CURLPAUSE_SEND, SKIFF_STATE_SENDING, SKIFF_PHASE_RUNNING, 0, 3,
       CURL_READFUNC_PAUSE, CURLIOE_OK},
      {"cancelled", 0, SKIFF_STATE_DONE, SKIFF_PHASE_CANCELLED, 0, 0, CURL_READFUNC_ABORT,
       CURLIOE_FAILRESTART},
      {"ended", 0, SKIFF_STATE_RECEIVING, SKIFF_PHASE_FINISHING, 0, 0, CURL_READFUNC_ABORT,
       CURLIOE_FAILRESTART},
      {"failed", 0, SKIFF_STATE_RECEIVING, SKIFF_PHASE_RUNNING, SKIFF_ERROR_HOST_REFUSED, 0,
       CURL_READFUNC_ABORT, CURLIOE_FAILRESTART},
   };
   for (const Case &c : cases) {
      request->transfer.pausedMask = c.pausedMask;
      request->state = c.state;
      request->phase = c.phase;
      request->result.localError = c.localError;
      DynBuf_Destroy(&request->result.recvBuf);
      offer = Offer();
      char buf[4];
      EXPECT_EQ(Write("abc"), c.write) << c.what;
      EXPECT_EQ(SkiffReadCallback(buf, 1, sizeof buf, request), c.read) << c.what;
      EXPECT_EQ(SkiffIoctlCallback(nullptr, CURLIOCMD_RESTARTREAD, request), c.restart) << c.what;
      EXPECT_EQ(request->result.recvBuf.size, c.write == 3 ? 3u : 0u) << c.what;
      // Each call that went through reported progress once.
      EXPECT_EQ(offer.calls, (c.write == 3 ? 1 : 0) + (c.read == 4 ? 1 : 0)) << c.what;
   }
   request->state = SKIFF_STATE_IDLE;
   request->phase = SKIFF_PHASE_CREATED;
   request->result.localError = 0;
}

TEST(ReadCallback, EmptyMissingAndAbortingBodies)
{
   SkiffRequest *empty = Skiff_CreateRequest("http://h/", SKIFF_METHOD_POST, nullptr, nullptr, "");
   char buf[16];
   EXPECT_EQ(SkiffReadCallback(buf, 1, sizeof buf, empty), 0u);
   EXPECT_EQ(empty->state, SKIFF_STATE_WAITING);
   Skiff_FreeRequest(empty);

   SkiffRequest *none = Skiff_CreateRequestEx("http://h/", SKIFF_METHOD_PUT, 0, nullptr, nullptr,
                                              nullptr, nullptr, nullptr);
   EXPECT_EQ(SkiffReadCallback(buf, 1, sizeof buf, none), 0u);
   EXPECT_EQ(SkiffIoctlCallback(nullptr, CURLIOCMD_RESTARTREAD, none), CURLIOE_OK);
   Skiff_FreeRequest(none);

   static SkiffSourceOps aborting = {
      [](void *, void *, size_t, size_t) { return static_cast<size_t>(-1); },
      [](void *) { return false; },
      [](void *) -> size_t { return 5; },
      nullptr,
   };
   SkiffSource *source = Skiff_AllocSource(&aborting, nullptr);
   SkiffRequest *r = Skiff_CreateRequestEx("http://h/", SKIFF_METHOD_PUT, 0, nullptr, nullptr,
                                           source, nullptr, nullptr);
   EXPECT_EQ(SkiffReadCallback(buf, 1, sizeof buf, r), static_cast<size_t>(CURL_READFUNC_ABORT));
   r->transfer.sendStats.transferredBytes = 3;
   EXPECT_EQ(SkiffIoctlCallback(nullptr, CURLIOCMD_RESTARTREAD, r), CURLIOE_FAILRESTART);
   EXPECT_EQ(r->transfer.sendStats.transferredBytes,
             3u); // untouched when the source cannot go back
   Skiff_FreeRequest(r);
   Skiff_FreeSource(source);
}

} // namespace
