// Hostile and faulty peers: each fault ends only its own transfer, with its
// documented code, while twenty healthy transfers on the same loop come
// through with the right bytes.  Freeing, cancelling and shutting down in
// the middle of a fault leave nothing registered with the host.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fault_support.h"
#include "nginx_server.h"
#include "scripted_server.h"
#include "skiff.h"
#include "skiff_uv.h"

namespace {

using skiff_fault::FullBacklogListener;
using skiff_fault::HealthyTraffic;
using skiff_fault::Outcome;
using skiff_test::Complete;
using skiff_test::Nginx;
using skiff_test::Script;
using skiff_test::ScriptedServer;
using skiff_test::UvHost;

// How the faulty request reaches its peer.
enum class Route {
   Plain,   // http:// to the scripted server
   Tls,     // https:// to the scripted server
   Tunnel,  // through the scripted server as an HTTP proxy with CONNECT
   Backlog, // to a listener whose accept queue is full
};

struct FaultCase {
   const char *name;
   std::function<Script()> script;
   Route route;
   std::function<void(SkiffRequest *)> setup; // options before the send
   SkiffErrorCode code;
   const char *body;                          // checked when not NULL
   std::function<void(SkiffRequest *)> check; // inside the completion
};

std::string Headers(const std::string &extra = "")
{
   return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + extra;
}

void AllInactivityLimits(SkiffRequest *r, uint32_t seconds)
{
   Skiff_SetInactivityTimeout(r, SKIFF_STATE_SENDING, seconds);
   Skiff_SetInactivityTimeout(r, SKIFF_STATE_WAITING, seconds);
   Skiff_SetInactivityTimeout(r, SKIFF_STATE_RECEIVING, seconds);
}

void ExpectNoStatus(SkiffRequest *r)
{
   int32_t code = -1;
   EXPECT_TRUE(Skiff_GetResponseCode(r, &code));
   EXPECT_EQ(code, 0);
}

std::string ManyHeaderLines(int count)
{
   std::string lines;
   for (int i = 0; i < count; i++) {
      lines += "X-Line-" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
   }
   return lines;
}

const FaultCase kFaults[] = {
   // Resets: libcurl reads ECONNRESET (CURLE_RECV_ERROR) -> TRANSFER.
   {"ResetBeforeHeaders", [] { return Script().readRequest().reset(); }, Route::Plain, nullptr,
    SKIFF_ERROR_TRANSFER, nullptr, nullptr},
   {"ResetDuringHeaders",
    [] { return Script().readRequest().send("HTTP/1.1 200 OK\r\nContent-Ty").flush().reset(); },
    Route::Plain, nullptr, SKIFF_ERROR_TRANSFER, nullptr, nullptr},
   {"ResetAfterHeaders",
    [] {
       return Script().readRequest().send(Headers("Content-Length: 5000\r\n\r\n")).flush().reset();
    },
    Route::Plain, nullptr, SKIFF_ERROR_TRANSFER, nullptr, nullptr},
   {"ResetDuringBody",
    [] {
       return Script()
          .readRequest()
          .send(Headers("Content-Length: 5000\r\n\r\n") + std::string(1000, 'b'))
          .flush()
          .reset();
    },
    Route::Plain, nullptr, SKIFF_ERROR_TRANSFER, nullptr, nullptr},
   // A clean close before the whole body: CURLE_PARTIAL_FILE -> GENERIC.
   {"BodyShorterThanContentLength",
    [] {
       return Script().readRequest().send(Headers("Content-Length: 100\r\n\r\nonly ten b")).close();
    },
    Route::Plain, nullptr, SKIFF_ERROR_GENERIC, nullptr, nullptr},
   // A close with no byte of answer: CURLE_GOT_NOTHING, a code of its own.
   {"ClosesWithoutAnswer", [] { return Script().readRequest().close(); }, Route::Plain, nullptr,
    SKIFF_ERROR_EMPTY_REPLY, nullptr, nullptr},
   {"AcceptsAndNeverAnswers", [] { return Script().readRequest().hold(); }, Route::Plain,
    [](SkiffRequest *r) { AllInactivityLimits(r, 2); }, SKIFF_ERROR_INACTIVITY_TIMEOUT, nullptr,
    nullptr},
   // The SYN is never answered; libcurl's connect limit gives
   // CURLE_OPERATION_TIMEDOUT, passed through.
   {"ConnectNeverCompletes", nullptr, Route::Backlog,
    [](SkiffRequest *r) { Skiff_SetConnectTimeout(r, 2); }, SKIFF_ERROR_OPERATION_TIMEDOUT, nullptr,
    nullptr},
   // One byte a second keeps a three-second inactivity limit away.
   {"BodyTrickledOneBytePerSecond",
    [] {
       return Script()
          .readRequest()
          .send(Headers("Content-Length: 6\r\n\r\n"))
          .trickle("trickl", 1, 1000);
    },
    Route::Plain, [](SkiffRequest *r) { AllInactivityLimits(r, 3); }, SKIFF_ERROR_NONE, "trickl",
    nullptr},
   // The head trickled a line a second: arriving header lines are activity.
   // Header lines alone are no sign of life: a head trickled slower than
   // the limit is cut off, so a server cannot hold a request open with it.
   {"HeadTrickledOneLinePerSecond",
    [] {
       return Script()
          .readRequest()
          .send("HTTP/1.1 200 OK\r\n")
          .trickle("X-One: 1\r\nX-Two: 2\r\nX-Thr: 3\r\nX-Fou: 4\r\nX-Fiv: 5\r\nX-Six: 6\r\n"
                   "Content-Length: 2\r\n\r\nok",
                   9, 1000);
    },
    Route::Plain, [](SkiffRequest *r) { AllInactivityLimits(r, 3); },
    SKIFF_ERROR_INACTIVITY_TIMEOUT, nullptr, nullptr},
   // libcurl refuses a header line longer than it buffers, as out of
   // memory (CURLE_OUT_OF_MEMORY) -> GENERIC.
   {"OneMebibyteHeaderLine",
    [] {
       return Script()
          .readRequest()
          .send(Headers("X-Huge: " + std::string(1 << 20, 'h') + "\r\nContent-Length: 2\r\n\r\nok"))
          .hold();
    },
    Route::Plain, nullptr, SKIFF_ERROR_GENERIC, nullptr, nullptr},
   {"TenThousandHeaderLines",
    [] {
       return Script().readRequest().send(
          Headers(ManyHeaderLines(10000) + "Content-Length: 2\r\n\r\nok"));
    },
    Route::Plain, nullptr, SKIFF_ERROR_NONE, "ok",
    [](SkiffRequest *r) {
       // Content-Type, the lines, Content-Length.
       EXPECT_EQ(Skiff_GetNumResponseHeaders(r), 10002u);
       EXPECT_STREQ(Skiff_GetResponseHeader(r, 10000), "X-Line-9999: v9999");
       SkiffRecvContentInfo info;
       Skiff_GetRecvContentInfo(r, &info);
       EXPECT_EQ(info.contentLength, 2);
    }},
   // A status line libcurl cannot read is taken for HTTP/0.9, which it
   // refuses: CURLE_UNSUPPORTED_PROTOCOL, passed through.
   {"MalformedStatusLine",
    [] {
       return Script().readRequest().send("HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nok").hold();
    },
    Route::Plain, nullptr, SKIFF_ERROR_UNSUPPORTED_PROTOCOL, nullptr, nullptr},
   {"NotHttpAtAll", [] { return Script().readRequest().send("SSH-2.0-OpenSSH_9.2\r\n").hold(); },
    Route::Plain, nullptr, SKIFF_ERROR_UNSUPPORTED_PROTOCOL, nullptr, nullptr},
   // A Content-Length the library cannot read ends the transfer from the
   // header callback (CURLE_WRITE_ERROR -> TRANSFER).
   {"ContentLengthNotANumber",
    [] { return Script().readRequest().send(Headers("Content-Length: 12abc\r\n\r\n")).hold(); },
    Route::Plain, nullptr, SKIFF_ERROR_TRANSFER, nullptr, nullptr},
   // A bad chunk size line: CURLE_RECV_ERROR -> TRANSFER.
   {"MalformedChunkSize",
    [] {
       return Script()
          .readRequest()
          .send(Headers("Transfer-Encoding: chunked\r\n\r\n") + "5\r\nhello\r\nzz\r\n")
          .hold();
    },
    Route::Plain, nullptr, SKIFF_ERROR_TRANSFER, nullptr, nullptr},
   // A close inside the head is no empty response, and no response at
   // all: status 0.
   {"HeadCutAfterStatusLine",
    [] { return Script().readRequest().send("HTTP/1.1 200 OK\r\n").close(); }, Route::Plain,
    nullptr, SKIFF_ERROR_INCOMPLETE_HEAD, "", ExpectNoStatus},
   {"HeadCutAfterAHeaderLine", [] { return Script().readRequest().send(Headers()).close(); },
    Route::Plain, nullptr, SKIFF_ERROR_INCOMPLETE_HEAD, "", ExpectNoStatus},
   // Endless trailers after a chunked body: the header budget ends the
   // transfer with what is stored bounded by it.
   {"EndlessTrailers",
    [] {
       std::string trailers;
       while (trailers.size() < (8u << 20)) {
          trailers += "X-Trailer: " + std::string(100, 't') + "\r\n";
       }
       return Script()
          .readRequest()
          .send(Headers("Transfer-Encoding: chunked\r\n\r\n") + "2\r\nok\r\n0\r\n" + trailers)
          .hold();
    },
    Route::Plain, nullptr, SKIFF_ERROR_HEADER_TOO_LARGE, nullptr,
    [](SkiffRequest *r) {
       EXPECT_LT(Skiff_GetNumResponseHeaders(r), SKIFF_HEADER_BUDGET / 100);
       EXPECT_GT(Skiff_GetNumResponseHeaders(r), SKIFF_HEADER_BUDGET / 200);
    }},
   // Content information that contradicts itself or the status: refused
   // by the header callback (TRANSFER).
   {"ContentRangeEndBeforeStart",
    [] {
       return Script().readRequest().send(
          "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-50/200\r\nContent-Length: 2\r\n\r\nok");
    },
    Route::Plain, nullptr, SKIFF_ERROR_TRANSFER, nullptr, nullptr},
   // A Content-Range on another status than 206 is parsed and kept; only
   // one that contradicts the length or the body is refused.
   {"ContentRangeOnA200",
    [] {
       return Script().readRequest().send(
          Headers("Content-Range: bytes 0-4/5\r\nContent-Length: 5\r\n\r\nhello"));
    },
    Route::Plain, nullptr, SKIFF_ERROR_NONE, "hello",
    [](SkiffRequest *r) {
       SkiffRecvContentInfo info;
       Skiff_GetRecvContentInfo(r, &info);
       EXPECT_EQ(info.rangeStart, 0);
       EXPECT_EQ(info.rangeEnd, 4);
       EXPECT_EQ(info.totalLength, 5);
       EXPECT_STREQ(Skiff_GetResponseHeader(r, 1), "Content-Range: bytes 0-4/5");
    }},
   {"ContentRangeOnA200ShorterThanTheBody",
    [] {
       return Script().readRequest().send(
          Headers("Content-Range: bytes 0-1/5\r\nTransfer-Encoding: chunked\r\n\r\n") +
          "5\r\nhello\r\n0\r\n\r\n");
    },
    Route::Plain, nullptr, SKIFF_ERROR_TRANSFER, nullptr, nullptr},
   {"ConflictingContentLengths",
    [] {
       return Script().readRequest().send(
          Headers("Content-Length: 2\r\nContent-Length: 20\r\n\r\nok"));
    },
    Route::Plain, nullptr, SKIFF_ERROR_TRANSFER, nullptr, nullptr},
   {"ContentLengthBesideChunked",
    [] {
       return Script().readRequest().send(
          Headers("Transfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n") +
          "2\r\nok\r\n0\r\n\r\n");
    },
    Route::Plain, nullptr, SKIFF_ERROR_TRANSFER, nullptr, nullptr},
   // The answer to an unsatisfiable range is delivered, with the length.
   {"UnsatisfiableRange",
    [] {
       return Script().readRequest().send(
          "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\nContent-Length: 0\r\n\r\n");
    },
    Route::Plain, nullptr, SKIFF_ERROR_NONE, "",
    [](SkiffRequest *r) {
       int32_t code = 0;
       EXPECT_TRUE(Skiff_GetResponseCode(r, &code));
       EXPECT_EQ(code, 416);
       SkiffRecvContentInfo info;
       Skiff_GetRecvContentInfo(r, &info);
       EXPECT_EQ(info.totalLength, 1000);
    }},
   // A line ended by a bare LF is kept whole.
   {"BareLineFeedHeaderLine",
    [] {
       return Script().readRequest().send(Headers("X-Bare: value\nContent-Length: 2\r\n\r\nok"));
    },
    Route::Plain, nullptr, SKIFF_ERROR_NONE, "ok",
    [](SkiffRequest *r) { EXPECT_STREQ(Skiff_GetResponseHeader(r, 1), "X-Bare: value"); }},
   // A server that redirects to itself for ever: the redirect limit ends it.
   {"EndlessRedirects",
    [] {
       return Script()
          .readRequest()
          .send("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n")
          .loop();
    },
    Route::Plain, nullptr, SKIFF_ERROR_TOO_MANY_REDIRECTS, nullptr, nullptr},
   // TLS: plain text where the ServerHello belongs, or a reset after the
   // ClientHello -> CURLE_SSL_CONNECT_ERROR.
   {"TlsAnsweredWithPlainText",
    [] { return Script().sleep(100).send("HTTP/1.1 400 Bad Request\r\n\r\n").hold(); }, Route::Tls,
    nullptr, SKIFF_ERROR_SSL_CONNECT_ERROR, nullptr, nullptr},
   // The reset waits for the ClientHello: one before it would end the
   // connect phase instead (COULDNT_CONNECT), as it does under valgrind.
   {"TlsResetAfterClientHello", [] { return Script().readSome().reset(); }, Route::Tls, nullptr,
    SKIFF_ERROR_SSL_CONNECT_ERROR, nullptr, nullptr},
   // The proxy closes instead of answering the CONNECT: "Proxy CONNECT
   // aborted" (CURLE_RECV_ERROR, no tunnel status) -> TRANSFER.
   {"ProxyClosesConnect", [] { return Script().readHeaders().close(); }, Route::Tunnel, nullptr,
    SKIFF_ERROR_TRANSFER, nullptr, nullptr},
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
   *os << c.name;
}

class HostilePeerTest : public ::testing::TestWithParam<FaultCase> {
protected:
   static void SetUpTestSuite() { nginx = new Nginx(HealthyTraffic::Config()); }
   static void TearDownTestSuite()
   {
      delete nginx;
      nginx = nullptr;
   }
   static Nginx *nginx;
};

Nginx *HostilePeerTest::nginx = nullptr;

// The peer of one fault case and the request that meets it.
struct ArmedFault {
   std::unique_ptr<ScriptedServer> server;
   std::unique_ptr<FullBacklogListener> backlog;
   SkiffRequest *request = nullptr;
};

void Arm(const FaultCase &fault, const Nginx &nginx, ArmedFault *armed)
{
   std::string url;
   switch (fault.route) {
   case Route::Plain:
   case Route::Tls:
      armed->server = std::make_unique<ScriptedServer>(fault.script());
      url = armed->server->url("/fault");
      if (fault.route == Route::Tls) {
         url.replace(0, 4, "https");
      }
      armed->request = Skiff_CreateRequest(url.c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
      break;
   case Route::Tunnel:
      armed->server = std::make_unique<ScriptedServer>(fault.script());
      url = nginx.url("/healthy/0.txt");
      armed->request =
         Skiff_CreateRequestEx(url.c_str(), SKIFF_METHOD_GET, SKIFF_REQUEST_PROXY_TUNNEL, nullptr,
                               nullptr, nullptr, nullptr, nullptr);
      Skiff_SetProxy(armed->request, ("127.0.0.1:" + std::to_string(armed->server->port())).c_str(),
                     SKIFF_PROXY_HTTP);
      break;
   case Route::Backlog:
      armed->backlog = std::make_unique<FullBacklogListener>();
      ASSERT_TRUE(armed->backlog->full()) << "could not fill the accept queue";
      url = "http://127.0.0.1:" + std::to_string(armed->backlog->port()) + "/fault";
      armed->request = Skiff_CreateRequest(url.c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
      break;
   }
   ASSERT_NE(armed->request, nullptr);
   if (fault.setup) {
      fault.setup(armed->request);
   }
}

TEST_P(HostilePeerTest, EndsOnlyItsOwnTransfer)
{
   const FaultCase &fault = GetParam();
   ArmedFault armed;
   ASSERT_NO_FATAL_FAILURE(Arm(fault, *nginx, &armed));
   SkiffRequest *r = armed.request;
   ScriptedServer *server = armed.server.get();

   UvHost host;
   HealthyTraffic healthy(*nginx);
   Outcome outcome;
   outcome.hook = [&](SkiffRequest *request, SkiffResponse *) {
      if (fault.check) {
         fault.check(request);
      }
   };
   ASSERT_TRUE(Skiff_SendRequest(r, Complete, &outcome));
   healthy.Start();
   auto start = std::chrono::steady_clock::now();
   ASSERT_TRUE(host.RunUntil([&] { return outcome.calls > 0 && healthy.Done(); }, 30000))
      << "fault delivered " << outcome.calls << ", healthy delivered " << healthy.Delivered();
   double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
   host.RunFor(100);

   EXPECT_EQ(outcome.calls, 1);
   EXPECT_EQ(outcome.errorCode, fault.code) << "after " << seconds << " s";
   if (fault.body != nullptr) {
      EXPECT_EQ(outcome.content, fault.body);
   }
   if (fault.code == SKIFF_ERROR_INACTIVITY_TIMEOUT ||
       fault.code == SKIFF_ERROR_OPERATION_TIMEDOUT) {
      // Limits of two seconds, checked every two seconds.
      EXPECT_GE(seconds, 1.9);
      EXPECT_LT(seconds, 8.0);
   }
   if (fault.code == SKIFF_ERROR_TOO_MANY_REDIRECTS) {
      EXPECT_EQ(server->requests().size(), 31u) << "the first request and thirty redirects";
   }
   if (fault.route == Route::Tunnel) {
      ASSERT_FALSE(server->requests().empty());
      EXPECT_EQ(server->requests()[0].rfind("CONNECT 127.0.0.1:" + std::to_string(nginx->port()) +
                                               " HTTP/1.1\r\n",
                                            0),
                0u);
   }
   healthy.Verify();
   host.Shutdown();
}

INSTANTIATE_TEST_SUITE_P(Faults, HostilePeerTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase> &info) {
                            return std::string(info.param.name);
                         });

// Every fault at once on one loop, beside the healthy traffic: no fault
// changes what another one ends with.
TEST_F(HostilePeerTest, AllFaultsAtOnce)
{
   const size_t count = sizeof kFaults / sizeof kFaults[0];
   std::vector<ArmedFault> armed(count);
   for (size_t i = 0; i < count; i++) {
      ASSERT_NO_FATAL_FAILURE(Arm(kFaults[i], *nginx, &armed[i]));
   }
   UvHost host;
   HealthyTraffic healthy(*nginx);
   std::vector<Outcome> outcomes(count);
   for (size_t i = 0; i < count; i++) {
      ASSERT_TRUE(Skiff_SendRequest(armed[i].request, Complete, &outcomes[i]));
   }
   healthy.Start();
   auto allDone = [&] {
      for (const Outcome &o : outcomes) {
         if (o.calls == 0) {
            return false;
         }
      }
      return healthy.Done();
   };
   ASSERT_TRUE(host.RunUntil(allDone, 40000));
   host.RunFor(100);
   for (size_t i = 0; i < count; i++) {
      SCOPED_TRACE(kFaults[i].name);
      EXPECT_EQ(outcomes[i].calls, 1);
      EXPECT_EQ(outcomes[i].errorCode, kFaults[i].code);
      if (kFaults[i].body != nullptr) {
         EXPECT_EQ(outcomes[i].content, kFaults[i].body);
      }
   }
   healthy.Verify();
   host.Shutdown();
}

// A peer that drops its idle keep-alive connection: the next request to it
// must not fail for the connection the pool still holds.
TEST_F(HostilePeerTest, APeerResettingItsIdleConnectionCostsTheNextRequestNothing)
{
   ScriptedServer server({Script().readRequest().respond(200, "first").flush().sleep(200).reset()},
                         Script().readRequest().respond(200, "second"));
   UvHost host;
   Outcome first, second;
   ASSERT_TRUE(Skiff_SendRequest(Skiff_CreateRequest(server.url("/1").c_str(), SKIFF_METHOD_GET,
                                                     nullptr, nullptr, ""),
                                 Complete, &first));
   ASSERT_TRUE(host.RunUntil([&] { return first.calls > 0; }, 10000));
   ASSERT_TRUE(server.waitForFinished(1, std::chrono::milliseconds(5000)));
   host.RunFor(100);
   ASSERT_TRUE(Skiff_SendRequest(Skiff_CreateRequest(server.url("/2").c_str(), SKIFF_METHOD_GET,
                                                     nullptr, nullptr, ""),
                                 Complete, &second));
   ASSERT_TRUE(host.RunUntil([&] { return second.calls > 0; }, 10000));
   EXPECT_EQ(first.errorCode, SKIFF_ERROR_NONE);
   EXPECT_EQ(first.content, "first");
   EXPECT_EQ(second.errorCode, SKIFF_ERROR_NONE);
   EXPECT_EQ(second.content, "second");
   EXPECT_EQ(server.acceptedCount(), 2u);
   host.Shutdown();
}

// ---------------------------------------------------------------------
// Freeing, cancelling and shutting down in the middle of a fault.

enum class Action { Free, Cancel, Shutdown };

struct Stall {
   const char *name;
   std::function<Script()> script; // NULL: a full accept queue
   Route route;
   bool receiving; // wait until body bytes arrive before acting
};

std::string EndlessChunks()
{
   std::string chunk = "400\r\n" + std::string(1024, 'c') + "\r\n";
   std::string all;
   all.reserve(chunk.size() * 4000);
   for (int i = 0; i < 4000; i++) {
      all += chunk;
   }
   return all;
}

const Stall kStalls[] = {
   {"NeverAnswers", [] { return Script().readRequest().hold(); }, Route::Plain, false},
   {"EndlessChunkedBody",
    [] {
       return Script()
          .readRequest()
          .send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
          .trickle(EndlessChunks(), 4096, 20);
    },
    Route::Plain, true},
   {"TrickledBody",
    [] {
       return Script()
          .readRequest()
          .send(Headers("Content-Length: 60\r\n\r\n"))
          .trickle(std::string(60, 't'), 1, 500);
    },
    Route::Plain, true},
   {"ConnectPending", nullptr, Route::Backlog, false},
   {"TlsHandshakeStalls", [] { return Script().hold(); }, Route::Tls, false},
   {"ProxyNeverAnswersConnect", [] { return Script().readHeaders().hold(); }, Route::Tunnel, false},
};

struct StallCase {
   Stall stall;
   Action action;
};

void PrintTo(const StallCase &c, std::ostream *os)
{
   *os << c.stall.name << "/" << static_cast<int>(c.action);
}

std::vector<StallCase> StallCases()
{
   std::vector<StallCase> cases;
   for (const Stall &s : kStalls) {
      for (Action a : {Action::Free, Action::Cancel, Action::Shutdown}) {
         cases.push_back({s, a});
      }
   }
   return cases;
}

class MidFaultTest : public ::testing::TestWithParam<StallCase> {
protected:
   static void SetUpTestSuite() { nginx = new Nginx(HealthyTraffic::Config()); }
   static void TearDownTestSuite()
   {
      delete nginx;
      nginx = nullptr;
   }
   static Nginx *nginx;
};

Nginx *MidFaultTest::nginx = nullptr;

// Counts the body bytes handed to the receive progress procedure.
uint64_t received = 0;
bool SKIFF_CALL CountReceived(SkiffRequest *, uint32_t size, const void *, uint64_t, uint64_t,
                              uint64_t, void *)
{
   received += size;
   return true;
}

TEST_P(MidFaultTest, LeavesNothingBehind)
{
   const Stall &stall = GetParam().stall;
   const Action action = GetParam().action;
   std::unique_ptr<ScriptedServer> server;
   std::unique_ptr<FullBacklogListener> backlog;
   std::string url;
   uint32_t flags = 0;
   switch (stall.route) {
   case Route::Plain:
   case Route::Tls:
      server = std::make_unique<ScriptedServer>(stall.script());
      url = server->url("/stall");
      if (stall.route == Route::Tls) {
         url.replace(0, 4, "https");
      }
      break;
   case Route::Tunnel:
      server = std::make_unique<ScriptedServer>(stall.script());
      url = nginx->url("/healthy/0.txt");
      flags = SKIFF_REQUEST_PROXY_TUNNEL;
      break;
   case Route::Backlog:
      backlog = std::make_unique<FullBacklogListener>();
      ASSERT_TRUE(backlog->full());
      url = "http://127.0.0.1:" + std::to_string(backlog->port()) + "/stall";
      break;
   }
   SkiffRequest *r = Skiff_CreateRequestEx(url.c_str(), SKIFF_METHOD_GET, flags, nullptr, nullptr,
                                           nullptr, nullptr, nullptr);
   ASSERT_NE(r, nullptr);
   if (stall.route == Route::Tunnel) {
      Skiff_SetProxy(r, ("127.0.0.1:" + std::to_string(server->port())).c_str(), SKIFF_PROXY_HTTP);
   }
   // A limit far beyond the test: its periodic check is one more
   // registration that must go.
   Skiff_SetInactivityTimeout(r, SKIFF_STATE_RECEIVING, 600);

   UvHost host;
   HealthyTraffic healthy(*nginx);
   Outcome outcome;
   outcome.freeRequest = false;
   received = 0;
   ASSERT_TRUE(Skiff_SendRequestEx(r, 0, nullptr, CountReceived, Complete, &outcome));
   healthy.Start();
   if (stall.receiving) {
      ASSERT_TRUE(host.RunUntil([&] { return received >= 2; }, 10000));
   } else if (server) {
      ASSERT_TRUE(host.RunUntil([&] { return server->acceptedCount() > 0; }, 10000));
      host.RunFor(200);
   } else {
      host.RunFor(300);
   }
   SkiffRequestState state;
   ASSERT_TRUE(Skiff_GetState(r, &state));
   ASSERT_NE(state, SKIFF_STATE_DONE);
   ASSERT_EQ(outcome.calls, 0);

   switch (action) {
   case Action::Free:
      Skiff_FreeRequest(r);
      break;
   case Action::Cancel:
      Skiff_CancelRequest(r);
      ASSERT_TRUE(Skiff_GetState(r, &state));
      EXPECT_EQ(state, SKIFF_STATE_DONE);
      break;
   case Action::Shutdown: {
      int before = healthy.Delivered();
      host.Shutdown(); // frees r and every healthy request still running
      host.RunFor(300);
      EXPECT_EQ(outcome.calls, 0);
      EXPECT_EQ(healthy.Delivered(), before);
      return;
   }
   }
   uint64_t atAction = received;
   ASSERT_TRUE(host.RunUntil([&] { return healthy.Done(); }, 20000));
   host.RunFor(200);
   EXPECT_EQ(outcome.calls, 0);
   EXPECT_EQ(received, atAction) << "bytes delivered after the transfer was stopped";
   healthy.Verify();
   if (server) {
      // The library closed the connection: the peer's script has ended.
      EXPECT_TRUE(server->waitForFinished(1, std::chrono::milliseconds(5000)));
   }
   if (action == Action::Cancel) {
      Skiff_FreeRequest(r);
   }
   host.Shutdown();
}

std::string StallCaseName(const ::testing::TestParamInfo<StallCase> &info)
{
   static const char *const actions[] = {"Free", "Cancel", "Shutdown"};
   return std::string(info.param.stall.name) + "_" + actions[static_cast<int>(info.param.action)];
}

INSTANTIATE_TEST_SUITE_P(Stalls, MidFaultTest, ::testing::ValuesIn(StallCases()), StallCaseName);

} // namespace
