// HTTP/2 transfers held and resumed: hundreds from nghttpx and nginx, held
// for the receive budget of one turn several times each, and a scripted
// h2c peer whose last frames come in one read after the transfer's buffer
// is full, met plainly, after a caller's pause and as a group member.
// Every one ends once, with its whole body, byte for byte; a lost end of
// stream shows as a transfer that reaches its total limit.
#include <gtest/gtest.h>
#include <unistd.h>
#include <uv.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/internal.h"
#include "fault_support.h"
#include "nghttpx_server.h"
#include "nginx_server.h"
#include "scripted_server.h"
#include "skiff.h"
#include "skiff_uv.h"
#include "support_util.h"
#include "test_certs.h"
#include "uv_host.h"

namespace {

using skiff_test::Nghttpx;
using skiff_test::NghttpxOptions;
using skiff_test::Nginx;
using skiff_test::NginxConfig;
using skiff_test::TestCerts;
using skiff_test::UvHost;

constexpr uint64_t kMiB = 1u << 20;

#ifdef SKIFF_TEST_ASAN
constexpr int kRounds = 60;
#else
constexpr int kRounds = 240;
#endif

// Every registration of the resume that follows a hold for the receive
// budget.
int budgetHolds = 0;

int32_t SKIFF_CALL CountingRegister(uint32_t classSet, uint32_t flags, SkiffPollCallback callback,
                                    void *clientData, uint32_t kind, int64_t info, void *lock)
{
   int32_t rc = SkiffUv_Register(classSet, flags, callback, clientData, kind, info, lock);
   if (rc == 0 && callback == SkiffBudgetResumeCallback) {
      budgetHolds++;
   }
   return rc;
}

// One transfer of the stress run: its body is checked as it streams in.
struct Fetch {
   const std::string *body = nullptr; // what must come
   uint64_t received = 0;
   bool bytesMatch = true;
   int calls = 0;
   SkiffErrorCode errorCode = 0;
   int32_t responseCode = 0;
   int32_t httpVersion = 0;
};

bool SKIFF_CALL CheckStreamed(SkiffRequest *, uint32_t size, const void *data, uint64_t, uint64_t,
                              uint64_t, void *clientData)
{
   Fetch *f = static_cast<Fetch *>(clientData);
   if (f->received + size > f->body->size() ||
       f->body->compare(f->received, size, static_cast<const char *>(data), size) != 0) {
      f->bytesMatch = false;
   }
   f->received += size;
   return true;
}

void SKIFF_CALL FetchDone(SkiffRequest *request, SkiffResponse *response, void *clientData)
{
   Fetch *f = static_cast<Fetch *>(clientData);
   f->calls++;
   f->errorCode = response->errorCode;
   f->responseCode = response->responseCode;
   f->httpVersion = response->httpVersion;
   Skiff_FreeResponse(response);
   Skiff_FreeRequest(request);
}

struct Peer {
   const char *name;
   bool nghttpx; // else nginx
   bool tls;     // else h2c with prior knowledge
   bool gzip;    // text that nginx compresses, decoded by libcurl
};

// Plain bodies are held only where they arrive fast enough (one transfer
// per h2c connection, read in large steps); decoded ones are held often,
// and from nginx over TLS sixteen share one connection.
const Peer kPeers[] = {
   {"NghttpxPlain", true, false, false},
   {"NghttpxPlainGzip", true, false, true},
   {"NginxTlsGzip", false, true, true},
};

// Text that gzip shrinks about sixfold: lines that differ in their numbers.
std::string TextBody(size_t size, uint32_t seed)
{
   std::string text;
   text.reserve(size + 64);
   char line[64];
   for (uint32_t i = 0; text.size() < size; i++) {
      int n = std::snprintf(line, sizeof line, "%u line %08u of text %u\n", seed,
                            i * 2654435761u % 100000000u, i);
      text.append(line, static_cast<size_t>(n));
   }
   text.resize(size);
   return text;
}

void PrintTo(const Peer &p, std::ostream *os)
{
   *os << p.name;
}

class HeldStreamTest : public ::testing::TestWithParam<Peer> {};

// Hundreds of bodies of a few MiB, sixteen at a time: each is held for
// the budget of one turn several times.
TEST_P(HeldStreamTest, EveryHeldStreamEndsWithItsWholeBody)
{
   const Peer &peer = GetParam();
   const TestCerts &certs = TestCerts::get();
   const int kFiles = 4;
   NginxConfig config;
   std::vector<std::string> bodies;
   for (int i = 0; i < kFiles; i++) {
      const size_t size = (peer.gzip ? 6 : 3) * kMiB + 4099u * i;
      bodies.push_back(peer.gzip ? TextBody(size, i)
                                 : skiff_test::patternBytes(size, static_cast<uint32_t>(i)));
      config.file("f/" + std::to_string(i) + ".txt", bodies.back());
   }
   config.location("location /f/ { gzip on; gzip_types *; gzip_min_length 1; "
                   "gzip_http_version 1.0; }");
   if (!peer.nghttpx) {
      config.tls(certs.serverCert, certs.serverKey).http2();
   }
   Nginx nginx(config);
   std::unique_ptr<Nghttpx> front;
   if (peer.nghttpx) {
      NghttpxOptions options;
      options.backendPort = nginx.port();
      front = std::make_unique<Nghttpx>(options);
   }
   auto urlOf = [&](const std::string &path) {
      if (!peer.nghttpx) {
         return nginx.tlsUrl(path);
      }
      return peer.tls ? front->tlsUrl(path) : front->plainUrl(path);
   };

   UvHost host(16, CountingRegister);
   budgetHolds = 0;
   std::vector<Fetch> fetches(kRounds);
   for (int i = 0; i < kRounds; i++) {
      Fetch &f = fetches[i];
      f.body = &bodies[i % kFiles];
      const std::string url = urlOf("/f/" + std::to_string(i % kFiles) + ".txt");
      SkiffRequest *r =
         peer.tls ? Skiff_CreateRequestWithSSL(url.c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "",
                                               certs.caFile.c_str(), nullptr)
                  : Skiff_CreateRequest(url.c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
      ASSERT_NE(r, nullptr);
      if (peer.gzip) {
         ASSERT_TRUE(Skiff_SetAcceptEncoding(r, "gzip"));
      }
      ASSERT_TRUE(Skiff_SetHttpVersion(r, peer.tls ? SKIFF_HTTP_VERSION_2
                                                   : SKIFF_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
      // A lost end of stream ends the transfer here rather than hang it.
      Skiff_SetTotalTimeout(r, 30000);
      ASSERT_TRUE(
         Skiff_SendRequestEx(r, SKIFF_SEND_NO_RECV_BUFFER, nullptr, CheckStreamed, FetchDone, &f));
   }
   auto allDone = [&] {
      for (const Fetch &f : fetches) {
         if (f.calls == 0) {
            return false;
         }
      }
      return true;
   };
   ASSERT_TRUE(host.RunUntil(allDone, 240000, 3000));
   int failed = 0;
   for (int i = 0; i < kRounds; i++) {
      const Fetch &f = fetches[i];
      SCOPED_TRACE("transfer " + std::to_string(i));
      const bool good = f.calls == 1 && f.errorCode == SKIFF_ERROR_NONE && f.responseCode == 200 &&
                        f.received == f.body->size() && f.bytesMatch &&
                        f.httpVersion == SKIFF_HTTP_VERSION_2;
      if (!good && failed++ < 5) {
         ADD_FAILURE() << "calls " << f.calls << " error " << f.errorCode << " status "
                       << f.responseCode << " version " << f.httpVersion << " bytes " << f.received
                       << " of " << f.body->size() << (f.bytesMatch ? "" : " differ");
      }
   }
   EXPECT_EQ(failed, 0) << "of " << kRounds;
   // Held often, else the run proves little.
   EXPECT_GE(budgetHolds, kRounds / 4) << "holds for the receive budget";
   std::printf("%d transfers, %d holds for the budget\n", kRounds, budgetHolds);
}

INSTANTIATE_TEST_SUITE_P(Peers, HeldStreamTest, ::testing::ValuesIn(kPeers),
                         [](const ::testing::TestParamInfo<Peer> &info) {
                            return std::string(info.param.name);
                         });

// An HTTP/2 frame: 24-bit length, type, flags, stream.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string &payload)
{
   std::string f;
   const size_t n = payload.size();
   f += static_cast<char>((n >> 16) & 0xff);
   f += static_cast<char>((n >> 8) & 0xff);
   f += static_cast<char>(n & 0xff);
   f += static_cast<char>(type);
   f += static_cast<char>(flags);
   f += static_cast<char>((stream >> 24) & 0x7f);
   f += static_cast<char>((stream >> 16) & 0xff);
   f += static_cast<char>((stream >> 8) & 0xff);
   f += static_cast<char>(stream & 0xff);
   return f + payload;
}

struct StrandCase {
   const char *name;
   bool callerPause; // the receive procedure pauses at the first piece
   bool group;       // a member of a bandwidth group
};

const StrandCase kStrandCases[] = {
   {"Plain", false, false},
   {"CallerPause", true, false},
   {"GroupMember", false, true},
};

void PrintTo(const StrandCase &c, std::ostream *os)
{
   *os << c.name;
}

class StrandedFramesTest : public ::testing::TestWithParam<StrandCase> {};

SkiffRequest *pausedRequest = nullptr;
bool SKIFF_CALL PauseAtFirstPiece(SkiffRequest *request, uint32_t, const void *, uint64_t, uint64_t,
                                  uint64_t, void *)
{
   if (pausedRequest == nullptr) {
      pausedRequest = request;
      return false;
   }
   return true;
}

// A peer that sends its head and a first piece of body, and a moment
// later the rest in one write of three DATA frames: the first fills the
// transfer's 16 KiB buffer, the second does not fit, the third ends the
// stream.  All of it comes in one read, and then the socket has nothing
// more to say.  The body comes whole.
TEST_P(StrandedFramesTest, TheLastFramesOfAStreamAreRead)
{
   const StrandCase &c = GetParam();
   const std::string body = skiff_test::patternBytes(1000 + 16384 + 5000 + 5000, 7);
   // SETTINGS, its ACK, HEADERS with :status 200 (HPACK index 8).
   const std::string head = Frame(4, 0, 0, "") + Frame(4, 1, 0, "") + Frame(1, 4, 1, "\x88") +
                            Frame(0, 0, 1, body.substr(0, 1000));
   const std::string rest = Frame(0, 0, 1, body.substr(1000, 16384)) +
                            Frame(0, 0, 1, body.substr(17384, 5000)) +
                            Frame(0, 1, 1, body.substr(22384));
   using skiff_test::Script;
   using skiff_test::ScriptedServer;
   ScriptedServer server(Script().readSome().sleep(100).send(head).sleep(300).send(rest).hold());
   UvHost host(4, CountingRegister);
   SkiffBandwidthGroup *group = c.group ? Skiff_CreateBandwidthGroup(0, 100000) : nullptr;
   SkiffRequest *r =
      Skiff_CreateRequest(server.url("/").c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
   ASSERT_NE(r, nullptr);
   ASSERT_TRUE(Skiff_SetHttpVersion(r, SKIFF_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
   Skiff_SetTotalTimeout(r, 5000);
   if (group != nullptr) {
      ASSERT_TRUE(Skiff_AddRequestToBandwidthGroup(group, r));
   }
   pausedRequest = nullptr;
   skiff_test::Completion outcome;
   outcome.keepResponse = true;
   ASSERT_TRUE(Skiff_SendRequestEx(r, 0, nullptr, c.callerPause ? PauseAtFirstPiece : nullptr,
                                   skiff_test::Complete, &outcome));
   if (c.callerPause) {
      ASSERT_TRUE(host.RunUntil([&] { return pausedRequest != nullptr; }, 5000));
      // Resumed once the rest has come.
      host.RunUntil([] { return false; }, 700, 0);
      ASSERT_TRUE(Skiff_PauseRecvRequest(r, false));
   }
   ASSERT_TRUE(host.RunUntil([&] { return outcome.calls > 0; }, 10000));
   ASSERT_NE(outcome.response, nullptr);
   EXPECT_EQ(outcome.errorCode, SKIFF_ERROR_NONE);
   EXPECT_EQ(outcome.responseCode, 200);
   EXPECT_EQ(outcome.response->httpVersion, SKIFF_HTTP_VERSION_2);
   EXPECT_EQ(outcome.response->contentSize, body.size());
   EXPECT_TRUE(
      outcome.response->contentSize == body.size() &&
      body.compare(0, body.size(), outcome.response->content, outcome.response->contentSize) == 0);
   Skiff_FreeResponse(outcome.response);
   Skiff_FreeRequest(r);
   if (group != nullptr) {
      Skiff_DeleteBandwidthGroup(group);
   }
}

INSTANTIATE_TEST_SUITE_P(Holds, StrandedFramesTest, ::testing::ValuesIn(kStrandCases),
                         [](const ::testing::TestParamInfo<StrandCase> &info) {
                            return std::string(info.param.name);
                         });

} // namespace
