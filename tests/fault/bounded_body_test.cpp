// Bounded work per response: decompression bombs kept and streamed over
// HTTP/1.1 and HTTP/2, bodies without end under a body limit, and a group
// member's rate in the seconds after a caller's resume.  While a bomb
// decodes, a 10 ms timer of the host keeps firing, a small transfer beside
// it completes, and the memory the process holds stays bounded.
#include <gtest/gtest.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fault_support.h"
#include "nghttpx_server.h"
#include "nginx_server.h"
#include "scripted_server.h"
#include "skiff.h"
#include "skiff_uv.h"
#include "test_certs.h"

namespace {

using skiff_test::Complete;
using skiff_test::Completion;
using skiff_test::Nghttpx;
using skiff_test::NghttpxOptions;
using skiff_test::Nginx;
using skiff_test::NginxConfig;
using skiff_test::Script;
using skiff_test::ScriptedServer;
using skiff_test::TestCerts;
using skiff_test::UvHost;

constexpr uint64_t kMiB = 1u << 20;

// AddressSanitizer keeps freed memory in quarantine (256 MiB by default):
// libcurl's buffers of a held transfer, freed again and again, stay
// resident there.  It also runs the decoders and the copies of a growing
// body several times slower: what the design bounds is the work of one
// turn, so the time that work may take is stretched by kSlowdown there.
#ifdef SKIFF_TEST_ASAN
constexpr uint64_t kAllocatorSlack = 320 * kMiB;
constexpr double kSlowdown = 4.0;
#else
constexpr uint64_t kAllocatorSlack = 0;
constexpr double kSlowdown = 1.0;
#endif

std::string Bomb(const std::string &name)
{
   std::ifstream file(std::string(SKIFF_BOMB_DIR) + "/" + name, std::ios::binary);
   std::stringstream bytes;
   bytes << file.rdbuf();
   EXPECT_FALSE(bytes.str().empty()) << "no bomb " << name;
   return bytes.str();
}

uint64_t NowUs()
{
   return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The process's resident memory now.
uint64_t RssBytes()
{
   std::ifstream status("/proc/self/statm");
   uint64_t size = 0;
   uint64_t resident = 0;
   status >> size >> resident;
   return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// A host timer every 10 ms: how often it fired, its longest gap, and the
// most memory the process held above the start, sampled at each firing.
class Ticker {
public:
   explicit Ticker(uv_loop_t *loop)
   {
      uv_timer_init(loop, &timer_);
      timer_.data = this;
      last_ = NowUs();
      baseRss_ = RssBytes();
      uv_timer_start(&timer_, &Ticker::Fire, 10, 10);
   }
   ~Ticker() { Stop(); }
   void Stop()
   {
      if (!stopped_) {
         stopped_ = true;
         Fire(&timer_);
         uv_timer_stop(&timer_);
         uv_close(reinterpret_cast<uv_handle_t *>(&timer_), nullptr);
      }
   }
   int fires = 0;
   uint64_t maxGapUs = 0;
   uint64_t maxRssGrowth = 0;

private:
   static void Fire(uv_timer_t *timer)
   {
      auto *self = static_cast<Ticker *>(timer->data);
      uint64_t now = NowUs();
      self->maxGapUs = std::max(self->maxGapUs, now - self->last_);
      self->last_ = now;
      self->fires++;
      uint64_t rss = RssBytes();
      if (rss > self->baseRss_) {
         self->maxRssGrowth = std::max(self->maxRssGrowth, rss - self->baseRss_);
      }
   }
   uv_timer_t timer_;
   uint64_t last_ = 0;
   uint64_t baseRss_ = 0;
   bool stopped_ = false;
};

std::string streamedText;
bool SKIFF_CALL KeepStreamed(SkiffRequest *, uint32_t size, const void *data, uint64_t, uint64_t,
                             uint64_t, void *)
{
   streamedText.append(static_cast<const char *>(data), size);
   return true;
}

uint64_t streamedBytes = 0;
bool SKIFF_CALL CountStreamed(SkiffRequest *, uint32_t size, const void *, uint64_t, uint64_t,
                              uint64_t, void *)
{
   streamedBytes += size;
   return true;
}

struct BombCase {
   const char *name;
   const char *file;
   const char *encoding; // Content-Encoding sent
   bool keep;            // kept in memory, else only streamed to the procedure
   bool http2;           // through nghttpx (h2c), else HTTP/1.1
   SkiffErrorCode code;
};

// Moderate bombs (about 400 to 1,000 to 1) decode for seconds: streamed,
// they end at the one-second total limit; kept, at the 256 MiB default for
// decoded bodies.  Extreme ones (zstd, nested gzip) decode one read past
// what libcurl holds while a transfer waits, and end at once.
const BombCase kBombs[] = {
   {"GzipStreamed", "gzip.bin", "gzip", false, false, SKIFF_ERROR_OPERATION_TIMEDOUT},
   {"DeflateStreamed", "deflate.bin", "deflate", false, false, SKIFF_ERROR_OPERATION_TIMEDOUT},
   {"BrotliStreamed", "br.bin", "br", false, false, SKIFF_ERROR_OPERATION_TIMEDOUT},
   {"ZstdStreamed", "zstd.bin", "zstd", false, false, SKIFF_ERROR_BODY_TOO_LARGE},
   {"NestedGzipStreamed", "nested.bin", "gzip, gzip", false, false, SKIFF_ERROR_BODY_TOO_LARGE},
   {"GzipKept", "gzip.bin", "gzip", true, false, SKIFF_ERROR_BODY_TOO_LARGE},
   {"DeflateKept", "deflate.bin", "deflate", true, false, SKIFF_ERROR_BODY_TOO_LARGE},
   {"BrotliKept", "br.bin", "br", true, false, SKIFF_ERROR_BODY_TOO_LARGE},
   {"ZstdKept", "zstd.bin", "zstd", true, false, SKIFF_ERROR_BODY_TOO_LARGE},
   {"NestedGzipKept", "nested.bin", "gzip, gzip", true, false, SKIFF_ERROR_BODY_TOO_LARGE},
   // Over HTTP/2 (h2c through nghttpx) the same, with the same bounds.
   {"GzipStreamedHttp2", "gzip.bin", "gzip", false, true, SKIFF_ERROR_OPERATION_TIMEDOUT},
   {"BrotliStreamedHttp2", "br.bin", "br", false, true, SKIFF_ERROR_OPERATION_TIMEDOUT},
   {"BrotliKeptHttp2", "br.bin", "br", true, true, SKIFF_ERROR_BODY_TOO_LARGE},
};

void PrintTo(const BombCase &c, std::ostream *os)
{
   *os << c.name;
}

class BombTest : public ::testing::TestWithParam<BombCase> {};

TEST_P(BombTest, EndsBoundedAndGivesTheLoopBack)
{
   const BombCase &bomb = GetParam();
   const std::string body = Bomb(bomb.file);
   ScriptedServer server(
      Script()
         .readRequest()
         .send("HTTP/1.1 200 OK\r\nContent-Encoding: " + std::string(bomb.encoding) +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)
         .hold());
   ScriptedServer beside(Script().readRequest().respond(200, "beside"));
   std::unique_ptr<Nghttpx> front;
   std::string url = server.url("/bomb");
   if (bomb.http2) {
      NghttpxOptions options;
      options.backendPort = server.port();
      front = std::make_unique<Nghttpx>(options);
      url = front->plainUrl("/bomb");
   }
   UvHost host;
   SkiffRequest *r = Skiff_CreateRequest(url.c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
   ASSERT_NE(r, nullptr);
   ASSERT_TRUE(Skiff_SetAcceptEncoding(r, ""));
   if (bomb.http2) {
      ASSERT_TRUE(Skiff_SetHttpVersion(r, SKIFF_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
   }
   Skiff_SetTotalTimeout(r, bomb.code == SKIFF_ERROR_OPERATION_TIMEDOUT ? 1000 : 20000);
   Completion outcome;
   outcome.freeRequest = true;
   Completion besideOutcome;
   besideOutcome.freeRequest = true;
   uint64_t besideDoneUs = 0;
   besideOutcome.hook = [&](SkiffRequest *, SkiffResponse *) { besideDoneUs = NowUs(); };
   streamedBytes = 0;

   Ticker ticker(host.loop());
   const uint64_t start = NowUs();
   ASSERT_TRUE(Skiff_SendRequestEx(r, bomb.keep ? 0 : SKIFF_SEND_NO_RECV_BUFFER, nullptr,
                                   bomb.keep ? nullptr : CountStreamed, Complete, &outcome));
   // A small transfer sent while the bomb is under way.
   ASSERT_TRUE(
      host.RunUntil([&] { return streamedBytes > 0 || outcome.calls > 0 || bomb.keep; }, 10000));
   const uint64_t besideSent = NowUs();
   ASSERT_TRUE(Skiff_SendRequest(Skiff_CreateRequest(beside.url("/beside").c_str(),
                                                     SKIFF_METHOD_GET, nullptr, nullptr, ""),
                                 Complete, &besideOutcome));
   ASSERT_TRUE(host.RunUntil([&] { return outcome.calls > 0 && besideOutcome.calls > 0; }, 60000));
   const double seconds = static_cast<double>(NowUs() - start) / 1e6;
   ticker.Stop();

   EXPECT_EQ(outcome.calls, 1);
   const bool atTotalLimit = bomb.code == SKIFF_ERROR_OPERATION_TIMEDOUT;
   EXPECT_EQ(outcome.errorCode, bomb.code) << "after " << seconds << " s";
   EXPECT_EQ(besideOutcome.errorCode, SKIFF_ERROR_NONE);
   EXPECT_EQ(besideOutcome.content, "beside");
   // The loop was never held for long: the longest gap of the 10 ms timer
   // is the budget of one turn plus the decoding of one read (up to what
   // libcurl holds while the transfer waits for an extreme bomb: 64 MiB
   // decoded in one call, 0.2 to 0.5 s on a loaded machine) or the copy
   // of a kept body that doubles its buffer.  The loop held for a whole
   // bomb is seconds; a streamed one at its total limit is also caught
   // by the firings counted below.
   EXPECT_LT(ticker.maxGapUs, 1000000u * kSlowdown)
      << ticker.fires << " firings in " << seconds << " s";
   if (atTotalLimit) {
      // Ends at its limit (the clock of the limit starts a little before
      // the test's), within the work of one turn after it: on a loaded
      // machine that turn and the delivery's may wait their turns for
      // the processor (1.11 s seen beside two full builds).  A bomb the
      // limit does not stop decodes for seconds, and ends with success
      // or at the body limit.
      EXPECT_GE(seconds, 0.99);
      EXPECT_LT(seconds, 1.0 + 0.5 * kSlowdown);
      EXPECT_GT(streamedBytes, 16 * kMiB);
      // The timer ran all along, and the transfer beside came through
      // while the bomb decoded.  Over HTTP/2 the resume of a held
      // transfer hands on all that libcurl kept meanwhile (up to
      // SKIFF_DECODED_PIECE_MAX), so each of the few turns the transfer
      // beside needs may wait for one such hand-over (320 ms seen on two
      // loaded cores), and the timer fires less often (10 firings seen);
      // a loop held for the whole bomb fires it once or twice and lets
      // the transfer beside through only after the limit.
      EXPECT_GE(ticker.fires, static_cast<int>((bomb.http2 ? 5 : 15) / kSlowdown));
      EXPECT_LT(besideDoneUs - besideSent, (bomb.http2 ? 700000u : 300000u) * kSlowdown);
   } else {
      EXPECT_LT(seconds, 10.0);
   }
   // Memory: the default limit of a kept decoded body (256 MiB) and what
   // libcurl holds while the transfer waits (64 MiB), with room for the
   // allocator; a streamed body is never held.
   EXPECT_LT(ticker.maxRssGrowth, (bomb.keep ? 700 : 200) * kMiB + kAllocatorSlack);
   if (!bomb.keep && bomb.code == SKIFF_ERROR_BODY_TOO_LARGE) {
      EXPECT_LE(streamedBytes, 2 * SKIFF_RECV_TURN_BUDGET);
   }
   host.Shutdown();
}

INSTANTIATE_TEST_SUITE_P(Bombs, BombTest, ::testing::ValuesIn(kBombs),
                         [](const ::testing::TestParamInfo<BombCase> &info) {
                            return std::string(info.param.name);
                         });

// No bomb: a body of words that gzip shrinks 2.5-fold comes through whole,
// kept and streamed, over HTTP/1.1 and HTTP/2, although it is held and
// resumed for the budget of every turn.
TEST(BudgetTest, ARealEncodedBodyComesThroughWhole)
{
   const std::string body = Bomb("text.gz");
   const std::string sha = Bomb("text.sha256");
   ScriptedServer server(Script()
                            .readRequest()
                            .send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body)
                            .loop());
   NghttpxOptions options;
   options.backendPort = server.port();
   Nghttpx front(options);
   for (bool http2 : {false, true}) {
      for (bool keep : {false, true}) {
         SCOPED_TRACE(std::string(http2 ? "HTTP/2 " : "HTTP/1.1 ") + (keep ? "kept" : "streamed"));
         UvHost host;
         const std::string url = http2 ? front.plainUrl("/text") : server.url("/text");
         SkiffRequest *r = Skiff_CreateRequest(url.c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
         ASSERT_TRUE(Skiff_SetAcceptEncoding(r, ""));
         if (http2) {
            ASSERT_TRUE(Skiff_SetHttpVersion(r, SKIFF_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
         }
         Completion outcome;
         outcome.keepResponse = true;
         streamedText.clear();
         ASSERT_TRUE(Skiff_SendRequestEx(r, keep ? 0 : SKIFF_SEND_NO_RECV_BUFFER, nullptr,
                                         keep ? nullptr : KeepStreamed, Complete, &outcome));
         ASSERT_TRUE(host.RunUntil([&] { return outcome.calls > 0; }, 30000));
         ASSERT_NE(outcome.response, nullptr);
         EXPECT_EQ(outcome.errorCode, SKIFF_ERROR_NONE);
         EXPECT_EQ(outcome.response->httpVersion,
                   http2 ? SKIFF_HTTP_VERSION_2 : SKIFF_HTTP_VERSION_1_1);
         EXPECT_EQ(keep ? skiff_test::sha256Hex(outcome.response->content,
                                                outcome.response->contentSize)
                        : skiff_test::sha256Hex(streamedText),
                   sha);
         Skiff_FreeResponse(outcome.response);
         Skiff_FreeRequest(r);
         host.Shutdown();
      }
   }
}

// A body without end (a sparse 8 GiB file) over HTTP/2 from nginx, kept
// and streamed under a body limit of 32 MiB: the transfer ends with
// SKIFF_ERROR_BODY_TOO_LARGE having handed on no more than the limit.
TEST(BodyLimitTest, EndsAtTheLimitOverHttp2)
{
   const TestCerts &certs = TestCerts::get();
   Nginx nginx(NginxConfig().tls(certs.serverCert, certs.serverKey).http2());
   {
      std::ofstream create(nginx.docRoot() + "/endless.bin");
   }
   ASSERT_EQ(truncate((nginx.docRoot() + "/endless.bin").c_str(), INT64_C(8) << 30), 0);
   const uint64_t limit = 32 * kMiB;
   for (bool keep : {true, false}) {
      SCOPED_TRACE(keep ? "kept" : "streamed");
      UvHost host;
      SkiffRequest *r =
         Skiff_CreateRequestWithSSL(nginx.tlsUrl("/endless.bin").c_str(), SKIFF_METHOD_GET, nullptr,
                                    nullptr, "", certs.caFile.c_str(), nullptr);
      ASSERT_NE(r, nullptr);
      ASSERT_TRUE(Skiff_SetHttpVersion(r, SKIFF_HTTP_VERSION_2));
      Skiff_SetMaxBodySize(r, limit);
      Skiff_SetTotalTimeout(r, 30000);
      Completion outcome;
      outcome.keepResponse = true;
      streamedBytes = 0;
      Ticker ticker(host.loop());
      ASSERT_TRUE(Skiff_SendRequestEx(r, keep ? 0 : SKIFF_SEND_NO_RECV_BUFFER, nullptr,
                                      keep ? nullptr : CountStreamed, Complete, &outcome));
      ASSERT_TRUE(host.RunUntil([&] { return outcome.calls > 0; }, 30000));
      ticker.Stop();
      ASSERT_NE(outcome.response, nullptr);
      EXPECT_EQ(outcome.errorCode, SKIFF_ERROR_BODY_TOO_LARGE);
      EXPECT_EQ(outcome.response->httpVersion, SKIFF_HTTP_VERSION_2);
      // Every chunk before the one that would pass the limit.
      const uint64_t handedOn = keep ? outcome.response->contentSize : streamedBytes;
      EXPECT_LE(handedOn, limit);
      EXPECT_GT(handedOn, limit - 64 * 1024);
      EXPECT_LT(ticker.maxRssGrowth, 200 * kMiB + kAllocatorSlack);
      Skiff_FreeResponse(outcome.response);
      Skiff_FreeRequest(r);
      host.Shutdown();
   }
}

// A member of a 100,000 B/s group, paused by its caller for four seconds
// and resumed, gets no more than its limit (with a margin) in each of the
// next seconds: the rate window does not span the paused time.
TEST(GroupResumeTest, TheSecondsAfterAResumeHoldTheLimit)
{
   Nginx nginx(NginxConfig().patternFile("big.bin", 16 * kMiB, 3));
   UvHost host;
   const uint64_t limit = 100000;
   SkiffBandwidthGroup *group = Skiff_CreateBandwidthGroup(0, limit);
   SkiffRequest *r =
      Skiff_CreateRequest(nginx.url("/big.bin").c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
   ASSERT_TRUE(Skiff_AddRequestToBandwidthGroup(group, r));
   Completion outcome;
   streamedBytes = 0;
   ASSERT_TRUE(Skiff_SendRequestEx(r, 0, nullptr, CountStreamed, Complete, &outcome));
   host.RunFor(2000);
   const uint64_t beforePause = streamedBytes;
   ASSERT_TRUE(Skiff_PauseRecvRequest(r, true));
   host.RunFor(4000);
   const uint64_t atResume = streamedBytes;
   EXPECT_LT(atResume - beforePause, 40000u) << "bytes arrived while paused";
   ASSERT_TRUE(Skiff_PauseRecvRequest(r, false));
   // Counted from before the resume: the resume hands over what libcurl
   // held at once.
   // Each window is bounded by the time that really passed: a loaded
   // machine may run the loop a little longer than asked.
   std::vector<uint64_t> perSecond;
   std::vector<double> windowSeconds;
   uint64_t last = atResume;
   for (int second = 0; second < 3; second++) {
      const uint64_t from = NowUs();
      host.RunFor(1000);
      windowSeconds.push_back(static_cast<double>(NowUs() - from) / 1e6);
      perSecond.push_back(streamedBytes - last);
      last = streamedBytes;
   }
   EXPECT_EQ(outcome.calls, 0);
   for (size_t i = 0; i < perSecond.size(); i++) {
      SCOPED_TRACE("second " + std::to_string(i + 1) + " after the resume, " +
                   std::to_string(windowSeconds[i]) + " s");
      EXPECT_LT(static_cast<double>(perSecond[i]), 1.3 * limit * windowSeconds[i]);
      EXPECT_GT(perSecond[i], limit / 2);
   }
   Skiff_FreeRequest(r);
   Skiff_DeleteBandwidthGroup(group);
   host.Shutdown();
}

} // namespace
