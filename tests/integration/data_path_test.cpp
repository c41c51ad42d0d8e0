// The data path on real servers: response headers, uploads and their
// restart, request options, connection reuse, socket options, TLS.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/internal.h"
#include "fixtures.h"
#include "kept_handles.h"
#include "log_capture.h"
#include "test_bodies.h"
#include "uv_host.h"

namespace {

using namespace skiff_test;

// Response content is read up to its NUL: bodies here are printable.
std::string Text(size_t size, uint32_t seed = 0)
{
   return PrintableBody(size, seed);
}

// The servers are shared by the whole suite, while host is a plain member and so is new for each
// test.
class DataPath : public ::testing::Test {
protected:
   // The order of the tls calls matters: the TLS test picks its listener by index, 0 for the good
   // certificate, 1 for the revoked one and 2 for the one with the wrong host. The body buffer of
   // /echo is 16 MiB, as large as the largest body uploaded here, so that a body can be echoed
   // from memory.
   static void SetUpTestSuite()
   {
      const TestCerts &certs = TestCerts::get();
      nginx =
         new Nginx(NginxConfig()
                      .echoModule()
                      .file("hello.txt", "hello")
                      .file("range.bin", Text(1000))
                      .file("big.bin", Text(4 << 20))
                      .location("location = /echo { client_max_body_size 0; "
                                "client_body_buffer_size 16m; client_body_in_single_buffer on; "
                                "echo_read_request_body; echo_request_body; }")
                      .location("location = /headers { echo \"ua=$http_user_agent "
                                "x=$http_x_test range=$http_range\"; }")
                      .location("location = /stall/body { echo \"partial\"; echo_flush; "
                                "echo_sleep 60; }")
                      .tls(certs.serverCert, certs.serverKey)
                      .tls(certs.revokedCert, certs.revokedKey)
                      .tls(certs.wrongHostCert, certs.wrongHostKey));
      httpbin = new Httpbin();
   }
   static void TearDownTestSuite()
   {
      delete nginx;
      delete httpbin;
   }
   static Nginx *nginx;
   static Httpbin *httpbin;
   UvHost host;
};

Nginx *DataPath::nginx = nullptr;
Httpbin *DataPath::httpbin = nullptr;

// Creates a request without sending it. The tests free it themselves, after reading what they need
// from it.
SkiffRequest *Make(const std::string &url, SkiffMethod method = SKIFF_METHOD_GET,
                   const char *body = "")
{
   return Skiff_CreateRequest(url.c_str(), method, nullptr, nullptr, body);
}

TEST_F(DataPath, HeadersAndContentRangeFromARealRangeRequest)
{
   SkiffRequest *r = Make(nginx->url("/range.bin"));
   // Takes an offset and a length, while the header names the first and last byte: 100 and 100
   // become 100 to 199, as 100 + 100 - 1 = 199. The body is therefore characters 100 to 199 of the
   // file.
   ASSERT_TRUE(Skiff_AppendRangeRequestHeader(r, 100, 100));
   Completion c = RunOne(host, r);
   EXPECT_EQ(c.responseCode, 206);
   EXPECT_EQ(c.content, Text(1000).substr(100, 100));
   SkiffRecvContentInfo info;
   // RunOne leaves the request alive, so its header data can still be read after the completion.
   Skiff_GetRecvContentInfo(r, &info);
   EXPECT_EQ(info.rangeStart, 100);
   EXPECT_EQ(info.rangeEnd, 199);
   EXPECT_EQ(info.totalLength, 1000);
   EXPECT_EQ(info.contentLength, 100);
   bool sawRange = false;
   for (uint32_t i = 0; i < Skiff_GetNumResponseHeaders(r); i++) {
      std::string line = Skiff_GetResponseHeader(r, i);
      // Header lines are handed out without their line ending, which is why the comparison below
      // can be for equality.
      EXPECT_EQ(line.find('\r'), std::string::npos);
      sawRange |= line == "Content-Range: bytes 100-199/1000";
   }
   EXPECT_TRUE(sawRange);
   Skiff_FreeRequest(r);
}

TEST_F(DataPath, MalformedHeadersEndOnlyTheirTransfer)
{
   // Each response is wrong in one place: a letter after the digits of a length, a range without a
   // start, a range without a total, a unit other than bytes, a header with no value, and a line
   // ended by a bare line feed. message is the log line that tells which check caught it.
   struct Case {
      std::string response;
      const char *message;
   } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n",
       "Skiff: Unexpected error parsing Content-Length.\n"},
      {"HTTP/1.1 206 Partial\r\nContent-Range: bytes */10\r\nContent-Length: 0\r\n\r\n",
       "Skiff: Error parsing Content-Range. <digits>- expected.\n"},
      {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-1/*\r\nContent-Length: 0\r\n\r\n",
       "Skiff: Error parsing Content-Range. <digits>-<digits>/<digits> expected.\n"},
      {"HTTP/1.1 206 Partial\r\nContent-Range: items 0-1\r\nContent-Length: 0\r\n\r\n",
       "Skiff: Error parsing Content-Range. Range-Type bytes expected.\n"},
      {"HTTP/1.1 200 OK\r\nContent-Type: \r\nContent-Length: 0\r\n\r\n",
       "Skiff: Unexpected error parsing header.\n"},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\nContent-Length: 0\r\n\r\n",
       "Skiff: Unexpected error parsing header.\n"},
   };
   LogCapture log;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.response);
      // The last two cases log the same text, so without clearing, the line from the one could
      // satisfy the check of the other.
      log.Clear();
      ScriptedServer bad(Script().readRequest().send(c.response).close());
      // A good transfer runs beside each bad one on the same loop, to show that the error ends
      // only the transfer it belongs to.
      Completion healthy;
      healthy.freeRequest = true;
      ASSERT_TRUE(Skiff_SendRequest(Make(nginx->url("/hello.txt")), Complete, &healthy));
      SkiffRequest *r = Make(bad.url("/x"));
      Completion result = RunOne(host, r);
      EXPECT_EQ(result.errorCode, SKIFF_ERROR_TRANSFER);
      EXPECT_TRUE(log.Contains(c.message)) << log.All();
      // The healthy transfer may end before or after the bad one, so it is waited for separately.
      EXPECT_TRUE(host.RunUntil([&] { return healthy.calls > 0; }));
      EXPECT_EQ(healthy.errorCode, SKIFF_ERROR_NONE);
      EXPECT_EQ(healthy.content, "hello");
      Skiff_FreeRequest(r);
   }
}

// reported and states grow together: entry i of both comes from the same call.
struct Upload {
   std::vector<uint64_t> reported; // transferredBytes at each send report
   std::vector<uint32_t> states;
   bool sawData = false;
};

// The client data is the Completion that RunOne passes, and its user field leads to the test's own
// record. Returning true lets the transfer go on.
bool SKIFF_CALL SendProgress(SkiffRequest *r, uint32_t size, const void *data, uint64_t,
                             uint64_t transferred, uint64_t, void *clientData)
{
   auto *up = static_cast<Upload *>(static_cast<Completion *>(clientData)->user);
   up->reported.push_back(transferred);
   SkiffRequestState state;
   Skiff_GetState(r, &state);
   up->states.push_back(state);
   // A send report carries counts only. One call with a size or a data pointer is enough to set
   // this for good.
   up->sawData |= size != 0 || data != nullptr;
   return true;
}

TEST_F(DataPath, PostAndPutBodiesFromEverySource)
{
   std::string body = Text(300000, 7);
   // kind selects where the body comes from. Kind 0 sends the first 1000 characters as text in the
   // create call; the other two send all 300000 through a source.
   struct Case {
      SkiffMethod method;
      int kind; // 0 text, 1 memory source, 2 caller source
   } cases[] = {{SKIFF_METHOD_POST, 0}, {SKIFF_METHOD_PUT, 1}, {SKIFF_METHOD_POST, 2}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.kind);
      SkiffSource *source = nullptr;
      SkiffRequest *r;
      std::string text = body.substr(0, 1000);
      std::string expected = c.kind == 0 ? text : body;
      if (c.kind == 0) {
         r = Make(nginx->url("/echo"), c.method, text.c_str());
      } else {
         source = Skiff_AllocMemorySource(body.data(), body.size(), nullptr);
         if (c.kind == 2) {
            // Wrap the memory source in caller operations.
            static SkiffSourceOps ops = {
               [](void *p, void *b, size_t s, size_t n) {
                  auto *inner = static_cast<SkiffSource *>(p);
                  return inner->ops->read(inner->privateData, b, s, n);
               },
               [](void *p) { return Skiff_RewindSource(static_cast<SkiffSource *>(p)); },
               [](void *p) {
                  auto *inner = static_cast<SkiffSource *>(p);
                  return inner->ops->length(inner->privateData);
               },
               nullptr,
            };
            SkiffSource *inner = source;
            source = Skiff_AllocSource(&ops, inner);
            r = Skiff_CreateRequestEx(nginx->url("/echo").c_str(), c.method, 0, nullptr, nullptr,
                                      source, nullptr, nullptr);
            // The wrapped source is run and checked here, apart from the other kinds, because it
            // has two sources to release.
            Upload up;
            Completion done = RunOne(host, r, 0, SendProgress, nullptr, &up);
            EXPECT_EQ(done.responseCode, 200);
            EXPECT_EQ(done.content.size(), expected.size());
            EXPECT_TRUE(done.content == expected);
            // From the outside in: the request uses the wrapper, and the wrapper's operations use
            // the inner source, so each goes before the one it depends on.
            Skiff_FreeRequest(r);
            Skiff_FreeSource(source);
            Skiff_FreeSource(inner);
            continue;
         }
         r = Skiff_CreateRequestEx(nginx->url("/echo").c_str(), c.method, 0, nullptr, nullptr,
                                   source, nullptr, nullptr);
      }
      Upload up;
      Completion done = RunOne(host, r, 0, SendProgress, nullptr, &up);
      EXPECT_EQ(done.errorCode, SKIFF_ERROR_NONE);
      EXPECT_EQ(done.responseCode, 200);
      EXPECT_TRUE(done.content == expected) << done.content.size() << " vs " << expected.size();
      // Each report carries what libcurl had sent before the call, and the
      // last one the whole body once it has gone out.
      ASSERT_FALSE(up.reported.empty());
      // The first report comes before any of the body has gone out. From there the count may only
      // rise, until it reaches 1000 for the text or 300000 for the memory source.
      EXPECT_EQ(up.reported.front(), 0u);
      EXPECT_TRUE(std::is_sorted(up.reported.begin(), up.reported.end()));
      EXPECT_EQ(up.reported.back(), expected.size());
      EXPECT_EQ(up.states.front(), SKIFF_STATE_SENDING);
      EXPECT_FALSE(up.sawData);
      Skiff_FreeRequest(r);
      Skiff_FreeSource(source);
   }
}

// One source, several requests in turn: each sends the whole body.
TEST_F(DataPath, ASourceServesRequestsOneAfterAnother)
{
   // Each transfer reads the source to its end. Unless the next one starts by going back, it would
   // find nothing left of these ten characters to send.
   const std::string body = Text(10, 3);
   SkiffSource *source = Skiff_AllocMemorySource(body.data(), body.size(), nullptr);
   for (SkiffMethod method : {SKIFF_METHOD_POST, SKIFF_METHOD_PUT, SKIFF_METHOD_POST}) {
      SkiffRequest *r = Skiff_CreateRequestEx(nginx->url("/echo").c_str(), method, 0, nullptr,
                                              nullptr, source, nullptr, nullptr);
      Completion done = RunOne(host, r, 0, nullptr, nullptr, nullptr, 10000);
      EXPECT_EQ(done.errorCode, SKIFF_ERROR_NONE);
      EXPECT_EQ(done.content, body);
      Skiff_FreeRequest(r);
   }
   Skiff_FreeSource(source);
}

TEST_F(DataPath, AnUploadWaitsOnceItsBodyIsOut)
{
   // The server reads the request and then keeps quiet, so the transfer stays between the end of
   // its upload and the start of a reply.
   ScriptedServer silent(Script().readRequest().hold());
   std::string body = Text(200000);
   SkiffRequest *r = Make(silent.url("/sink"), SKIFF_METHOD_POST, body.c_str());
   Completion c;
   ASSERT_TRUE(Skiff_SendRequest(r, Complete, &c));
   // The recorded request includes its header lines, so this can turn true a little before the
   // last of the body is in. The extra 100 ms cover that remainder.
   ASSERT_TRUE(host.RunUntil([&] {
      auto requests = silent.requests();
      return !requests.empty() && requests[0].size() >= body.size();
   }));
   host.RunFor(100);
   SkiffRequestState state;
   Skiff_GetState(r, &state);
   // The state has moved on from SENDING although nothing has been received.
   EXPECT_EQ(state, SKIFF_STATE_WAITING);
   EXPECT_EQ(c.calls, 0);
   Skiff_FreeRequest(r);
}

// Wraps another source to count rewinds and to make either operation fail on demand. It is given
// out as the private pointer, so it has to outlive the source built on it.
struct CountingSource {
   SkiffSource *inner;
   int rewinds = 0;
   bool canRewind = true;
   bool abortReads = false;
};

SkiffSourceOps countingOps = {
   [](void *p, void *b, size_t s, size_t n) -> size_t {
      auto *c = static_cast<CountingSource *>(p);
      if (c->abortReads) {
         // The largest size_t, which no real read returns, tells the library to abort the
         // transfer.
         return static_cast<size_t>(-1);
      }
      return c->inner->ops->read(c->inner->privateData, b, s, n);
   },
   [](void *p) {
      auto *c = static_cast<CountingSource *>(p);
      // Counted before the outcome is known, so refused rewinds show up too. With canRewind false
      // the inner source is not moved at all.
      c->rewinds++;
      return c->canRewind && Skiff_RewindSource(c->inner);
   },
   [](void *p) {
      auto *c = static_cast<CountingSource *>(p);
      return c->inner->ops->length(c->inner->privateData);
   },
   nullptr,
};

TEST_F(DataPath, A307RedirectRestartsTheBody)
{
   // This server reads the whole body before it redirects, so libcurl has
   // to send the body again to the new location.
   ScriptedServer redirector(
      Script().readRequest().respond(307, "", {"Location: " + nginx->url("/echo")}));
   std::string body = Text(100000, 3);
   // Only inner is given; the other members keep their defaults, so the count starts at 0 and both
   // failure switches are off.
   CountingSource counting{Skiff_AllocMemorySource(body.data(), body.size(), nullptr)};
   SkiffSource *source = Skiff_AllocSource(&countingOps, &counting);

   SkiffRequest *r = Skiff_CreateRequestEx(redirector.url("/again").c_str(), SKIFF_METHOD_POST, 0,
                                           nullptr, nullptr, source, nullptr, nullptr);
   Completion c = RunOne(host, r);
   EXPECT_EQ(c.responseCode, 200);
   EXPECT_EQ(c.effectiveURL, nginx->url("/echo"));
   // Rewound at the start, then by libcurl to send the body again.
   EXPECT_EQ(counting.rewinds, 2);
   EXPECT_TRUE(c.content == body) << c.content.size();
   Skiff_FreeRequest(r);

   // A source that cannot go back fails the transfer.
   counting.canRewind = false;
   counting.rewinds = 0;
   // The last transfer left the inner source at its end, and the wrapper will now refuse to go
   // back. Rewinding the inner one directly gives the transfer a body to send and is not counted.
   Skiff_RewindSource(counting.inner);
   r = Skiff_CreateRequestEx(redirector.url("/again").c_str(), SKIFF_METHOD_POST, 0, nullptr,
                             nullptr, source, nullptr, nullptr);
   c = RunOne(host, r);
   EXPECT_EQ(counting.rewinds, 2);
   EXPECT_EQ(c.errorCode, SKIFF_ERROR_GENERIC);
   Skiff_FreeRequest(r);

   // A source that aborts fails the transfer too.
   counting.abortReads = true;
   r = Skiff_CreateRequestEx(nginx->url("/echo").c_str(), SKIFF_METHOD_PUT, 0, nullptr, nullptr,
                             source, nullptr, nullptr);
   c = RunOne(host, r);
   EXPECT_EQ(c.errorCode, SKIFF_ERROR_GENERIC);
   Skiff_FreeRequest(r);
   // The wrapper goes first, as its operations reach the inner source through counting.
   Skiff_FreeSource(source);
   Skiff_FreeSource(counting.inner);
}

// A source without a rewind (allowed: a rewind is used "when there is
// one") that libcurl has to send again: a redirect that keeps the method
// (307, 308) or an authentication round.  That request fails; the process
// and the library go on.
struct ForwardOnlySource {
   std::string body;
   size_t position = 0;
};

const SkiffSourceOps forwardOnlyOps = {
   [](void *p, void *buffer, size_t size, size_t nmemb) -> size_t {
      auto *s = static_cast<ForwardOnlySource *>(p);
      // Gives what was asked for or what is left, whichever is less. At the end this is 0, which
      // ends the body. With 10 bytes left and 16 asked for, it copies 10 and the next call returns
      // 0.
      size_t n = std::min(size * nmemb, s->body.size() - s->position);
      memcpy(buffer, s->body.data() + s->position, n);
      s->position += n;
      return n;
   },
   nullptr,
   [](void *p) -> size_t { return static_cast<ForwardOnlySource *>(p)->body.size(); },
   nullptr,
};

TEST_F(DataPath, ASourceWithoutRewindFailsOnlyTheRequestThatMustResendIt)
{
   // The first two responses redirect the upload and keep its method. The third refuses it until
   // credentials are sent. All three make libcurl send the same body a second time.
   struct Case {
      const char *name;
      std::string response;
      bool credentials;
   } cases[] = {
      {"307",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + nginx->url("/echo") +
          "\r\nContent-Length: 0\r\n\r\n",
       false},
      {"308",
       "HTTP/1.1 308 Permanent Redirect\r\nLocation: " + nginx->url("/echo") +
          "\r\nContent-Length: 0\r\n\r\n",
       false},
      {"401 then credentials",
       "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
       "Content-Length: 0\r\n\r\n",
       true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      ScriptedServer server(Script().readRequest().send(c.response).loop());
      // Made anew for each case, because its position cannot be set back.
      ForwardOnlySource forward{Text(256 << 10, 9)};
      SkiffSource *source = Skiff_AllocSource(&forwardOnlyOps, &forward);
      ASSERT_NE(source, nullptr);
      SkiffRequest *r = Skiff_CreateRequestEx(server.url("/put").c_str(), SKIFF_METHOD_PUT, 0,
                                              nullptr, nullptr, source, nullptr, nullptr);
      if (c.credentials) {
         // With any scheme allowed, libcurl learns from the 401 which one to use and then has to
         // repeat the request.
         Skiff_SetRequestNameAndPassword(r, SKIFF_AUTH_ANY, "user", "pw");
      }
      LogCapture log;
      Completion done = RunOne(host, r);
      EXPECT_EQ(done.calls, 1);
      EXPECT_EQ(done.errorCode, SKIFF_ERROR_GENERIC);
      EXPECT_TRUE(log.Contains("its source cannot be rewound")) << log.All();
      EXPECT_EQ(forward.position, forward.body.size()); // sent once, whole
      Skiff_FreeRequest(r);
      Skiff_FreeSource(source);
   }
   // The library goes on.
   SkiffRequest *r = Make(nginx->url("/hello.txt"));
   Completion c = RunOne(host, r);
   EXPECT_EQ(c.content, "hello");
   Skiff_FreeRequest(r);
}

// Calls the restart callback directly, without a transfer, so that its effect on the source and
// the figures can be seen alone.
TEST_F(DataPath, RestartRewindsAndResetsBothMeasurements)
{
   SkiffRequest *r = Make(nginx->url("/echo"), SKIFF_METHOD_POST, "0123456789");
   char buf[4];
   // Takes "0123" and leaves the source at the fifth character, so a restart that did not rewind
   // would show.
   ASSERT_EQ(r->options.body->ops->read(r->options.body->privateData, buf, 1, 4), 4u);
   // Filled with values other than zero, so that the reset of both directions can be told from
   // figures that were zero anyway.
   r->transfer.sendStats = {10, 10, 5, 1, 2};
   r->transfer.recvStats = {20, 20, 5, 1, 2};
   EXPECT_EQ(SkiffIoctlCallback(nullptr, CURLIOCMD_RESTARTREAD, r), CURLIOE_OK);
   EXPECT_EQ(r->transfer.sendStats.transferredBytes, 0u);
   EXPECT_EQ(r->transfer.recvStats.windowStart, 0u);
   // A second read gives "0123" again; without the rewind it would be "4567".
   ASSERT_EQ(r->options.body->ops->read(r->options.body->privateData, buf, 1, 4), 4u);
   EXPECT_EQ(std::string(buf, 4), "0123");
   EXPECT_EQ(SkiffIoctlCallback(nullptr, CURLIOCMD_NOP, r), CURLIOE_OK);
   r->transfer.sendStats.transferredBytes = 3;
   // 7 is none of the commands the callback knows. It has to refuse it and leave the figures
   // alone, so the 3 set above is still there afterwards.
   EXPECT_EQ(SkiffIoctlCallback(nullptr, 7, r), CURLIOE_UNKNOWNCMD);
   EXPECT_EQ(r->transfer.sendStats.transferredBytes, 3u);
   Skiff_FreeRequest(r);
}

TEST_F(DataPath, HeadersAgentAndCredentials)
{
   SkiffRequest *r = Make(nginx->url("/headers"));
   ASSERT_TRUE(Skiff_AppendRequestHeader(r, "X-Test: one"));
   // A length of 0 leaves the range open: offset 5 becomes "bytes=5-", everything from the sixth
   // byte on.
   ASSERT_TRUE(Skiff_AppendRangeRequestHeader(r, 5, 0));
   Completion c = RunOne(host, r);
   EXPECT_EQ(c.content, "ua=Norvale-client x=one range=bytes=5-\n");
   Skiff_FreeRequest(r);

   // A new request starts without the headers of the last one, so x and range come back empty. The
   // agent set here takes the place of the default seen above.
   r = Make(nginx->url("/headers"));
   Skiff_SetUserAgent(r, "Custom/2");
   c = RunOne(host, r);
   EXPECT_EQ(c.content, "ua=Custom/2 x= range=\n");
   Skiff_FreeRequest(r);

   // The status shows whether credentials were really applied: a wrong password, none at all, or a
   // scheme of NONE ends in 401 even though a name was set.
   struct Case {
      std::string path;
      SkiffAuthType auth;
      const char *password;
      int status;
   } cases[] = {
      {"/basic-auth/u/pw", SKIFF_AUTH_BASIC, "pw", 200},
      {"/basic-auth/u/pw", SKIFF_AUTH_BASIC, "wrong", 401},
      {"/basic-auth/u/pw", SKIFF_AUTH_NONE, "pw", 401}, // stored, not applied
      {"/basic-auth/u/pw", SKIFF_AUTH_BASIC, nullptr, 401},
      {"/digest-auth/auth/u/pw", SKIFF_AUTH_DIGEST, "pw", 200},
      {"/digest-auth/auth/u/pw", 7, "pw", 200}, // any scheme
      {"/basic-auth/u/pw", 7, "pw", 200},
   };
   for (const Case &k : cases) {
      SCOPED_TRACE(k.path + " " + std::to_string(k.auth));
      r = Make(httpbin->url(k.path));
      Skiff_SetRequestNameAndPassword(r, k.auth, "u", k.password);
      c = RunOne(host, r);
      EXPECT_EQ(c.responseCode, k.status);
      Skiff_FreeRequest(r);
   }
}

// The number of new connections the request's last transfer needed, 0 if it reused one. It reads
// the request's curl handle, so it has to be called before the request is freed. It gives -1 if
// libcurl does not answer.
long Connects(SkiffRequest *r)
{
   long n = -1;
   curl_easy_getinfo(r->transfer.curlHandle, CURLINFO_NUM_CONNECTS, &n);
   return n;
}

TEST_F(DataPath, ConnectionReuseFreshAndForbidden)
{
   // What each request in turn does to the connection, and how many new
   // connections it needed.
   struct Step {
      bool fresh, forbid;
      long connects;
   } steps[] = {
      {false, false, 1}, // first contact
      {false, false, 0}, // reused
      {false, true, 0},  // reuses, then closes its connection
      {false, false, 1}, // so this one connects again
      {true, false, 1},  // fresh on request, though one is cached
      {true, false, 1},  // and again: the flag holds for every start it is set before
   };
   // The rows depend on each other: each one finds the connection the row before kept or closed,
   // so adding or moving a row changes the counts that follow.
   for (const Step &s : steps) {
      SCOPED_TRACE(&s - steps);
      SkiffRequest *r = Make(nginx->url("/hello.txt"));
      if (s.fresh) Skiff_SetFreshConnection(r);
      if (s.forbid) Skiff_ForbidReuse(r);
      Completion c = RunOne(host, r);
      EXPECT_EQ(c.responseCode, 200);
      EXPECT_EQ(Connects(r), s.connects) << "curl result " << r->result.curlResult;
      // Starting the transfer uses the flag up, so another start of the same request would be free
      // to reuse a connection.
      EXPECT_FALSE(r->options.freshConnection); // one-shot
      Skiff_FreeRequest(r);
   }
}

struct SocketSeen {
   int sndbuf = -1; // the largest seen
   int nodelay = -1;
};

// While the only transfer runs, the one socket the library watches is its
// connection.
bool SKIFF_CALL InspectSocket(SkiffRequest *, uint32_t, const void *, uint64_t, uint64_t, uint64_t,
                              void *clientData)
{
   auto *seen = static_cast<SocketSeen *>(static_cast<Completion *>(clientData)->user);
   // The list can be empty when a report comes, before there is a connection to watch. The values
   // seen so far are then kept.
   if (libraryState->sockets != nullptr) {
      curl_socket_t s = libraryState->sockets->socket;
      int sndbuf = -1;
      socklen_t len = sizeof sndbuf;
      getsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len);
      // The buffer changes size during the upload, so the peak is kept and not the last value.
      seen->sndbuf = std::max(seen->sndbuf, sndbuf);
      // getsockopt writes to len as well as reading it, so it is set again before the second call.
      len = sizeof seen->nodelay;
      getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &seen->nodelay, &len);
   }
   return true;
}

// The kernel sizes the send buffer: during an upload it grows past what a
// fixed SO_SNDBUF of 32,800 bytes (65,600 as Linux reports it) would pin.
TEST_F(DataPath, EverySocketKeepsAGrowingSendBufferAndNoDelayOnRequest)
{
   // Large enough to give the buffer time to grow, and free of NULs, since the source below is
   // made from a C string.
   const std::string body(16 << 20, 'u');
   for (uint32_t flags : {0u, static_cast<uint32_t>(SKIFF_REQUEST_TCP_NODELAY)}) {
      SkiffSource *source = Skiff_AllocStringSource(body.c_str());
      SkiffRequest *r = Skiff_CreateRequestEx(nginx->url("/echo").c_str(), SKIFF_METHOD_PUT, flags,
                                              nullptr, nullptr, source, nullptr, nullptr);
      // Gives each round a socket of its own. On a reused one, the buffer grown in the first round
      // would be measured in the second.
      Skiff_SetFreshConnection(r);
      SocketSeen seen;
      Completion c = RunOne(host, r, 0, InspectSocket, nullptr, &seen);
      EXPECT_EQ(c.responseCode, 200);
      EXPECT_EQ(c.content.size(), body.size());
      EXPECT_GT(seen.sndbuf, 2 * 32800);
      // libcurl turns TCP_NODELAY on by itself; the flag makes sure of it.
      EXPECT_NE(seen.nodelay, 0);
      Skiff_FreeRequest(r);
      Skiff_FreeSource(source);
   }
}

struct Steps {
   uint64_t bytes = 0;
};

// Adds up the pieces as they are handed over, so a test can tell that the whole body came by even
// when none of it is kept.
bool SKIFF_CALL CountStep(SkiffRequest *, uint32_t size, const void *, uint64_t, uint64_t, uint64_t,
                          void *clientData)
{
   static_cast<Steps *>(static_cast<Completion *>(clientData)->user)->bytes += size;
   return true;
}

// Only a body streamed to the caller outside any bandwidth group is read
// in large steps (libcurl still hands it over 16 KiB at a time, so only
// the decision and its effect on the handle's reuse show): such a
// handle is not kept for reuse, the others are.
TEST_F(DataPath, OnlyUnthrottledStreamedBodiesAreReadInLargeSteps)
{
   // The limit of 1 << 40 is far above what this transfer needs, so being in a group is what makes
   // the difference here, not being slowed down.
   SkiffBandwidthGroup *group = Skiff_CreateBandwidthGroup(0, UINT64_C(1) << 40);
   struct Case {
      const char *what;
      uint32_t sendFlags;
      bool inGroup;
      bool large;
   } cases[] = {
      {"streamed", SKIFF_SEND_NO_RECV_BUFFER, false, true},
      {"kept", 0, false, false},
      {"streamed in a group", SKIFF_SEND_NO_RECV_BUFFER, true, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      SkiffRequest *r = Make(nginx->url("/big.bin"));
      if (c.inGroup) {
         // Joined before the send, because the choice of read size is made when the transfer
         // starts.
         ASSERT_TRUE(Skiff_AddRequestToBandwidthGroup(group, r));
      }
      Steps steps;
      Completion done = RunOne(host, r, c.sendFlags, nullptr, CountStep, &steps);
      EXPECT_EQ(done.responseCode, 200);
      // The caller sees all 4194304 bytes in each case. The send flag only decides whether a copy
      // is also kept as content.
      EXPECT_EQ(steps.bytes, 4u << 20);
      EXPECT_EQ(done.content.size(), c.sendFlags == 0 ? 4u << 20 : 0u);
      EXPECT_EQ(r->transfer.largeReads, c.large);
      // Copied before the request is freed. Afterwards the pointer is only used to ask whether
      // this handle was kept, never to reach the handle.
      CURL *handle = r->transfer.curlHandle;
      Skiff_FreeRequest(r);
      EXPECT_EQ(HandleIsKept(handle), !c.large);
   }
   Skiff_DeleteBandwidthGroup(group);
}

// Only a few streamed transfers read in large steps at once: while
// SKIFF_LARGE_READ_TRANSFERS of them hold a large buffer, the next one
// reads with libcurl's default (and, a plain GET now, keeps its handle),
// and a freed one makes room again.
TEST_F(DataPath, LargeReadsGoToABoundedNumberOfStreamedTransfers)
{
   // Every request here runs at once, to one origin.
   ASSERT_TRUE(Skiff_SetMaxOriginConnections(0));
   std::vector<SkiffRequest *> stalled;
   // Sized up front so the addresses given to the sends stay good.
   std::vector<Completion> stalledDone(SKIFF_LARGE_READ_TRANSFERS);
   for (Completion &c : stalledDone) {
      // The location sends a first piece and then sleeps for 60 seconds, so each of these holds
      // its large buffer while the rest of the test runs.
      SkiffRequest *r = Make(nginx->url("/stall/body"));
      ASSERT_TRUE(
         Skiff_SendRequestEx(r, SKIFF_SEND_NO_RECV_BUFFER, nullptr, nullptr, Complete, &c));
      // Already decided when the send returns, without a turn of the loop.
      EXPECT_TRUE(r->transfer.largeReads);
      stalled.push_back(r);
   }
   EXPECT_EQ(libraryState->largeReadTransfers, SKIFF_LARGE_READ_TRANSFERS);

   // Streams the big file once and checks both signs of the decision: the flag on the transfer,
   // and whether its handle is kept after the free.
   auto streamBig = [&](bool large) {
      SkiffRequest *r = Make(nginx->url("/big.bin"));
      Steps steps;
      Completion done = RunOne(host, r, SKIFF_SEND_NO_RECV_BUFFER, nullptr, CountStep, &steps);
      EXPECT_EQ(done.responseCode, 200);
      EXPECT_EQ(steps.bytes, 4u << 20);
      EXPECT_EQ(done.content.size(), 0u);
      EXPECT_EQ(r->transfer.largeReads, large);
      CURL *handle = r->transfer.curlHandle;
      Skiff_FreeRequest(r);
      EXPECT_EQ(HandleIsKept(handle), !large);
   };
   {
      SCOPED_TRACE("every large buffer taken");
      streamBig(false);
      // The transfer that had to do without a large buffer must not have changed the count,
      // neither when it started nor when it was freed.
      EXPECT_EQ(libraryState->largeReadTransfers, SKIFF_LARGE_READ_TRANSFERS);
   }
   {
      SCOPED_TRACE("one freed");
      Skiff_FreeRequest(stalled.back());
      stalled.pop_back();
      // The place is given back by the free itself, before the loop turns again.
      EXPECT_EQ(libraryState->largeReadTransfers, SKIFF_LARGE_READ_TRANSFERS - 1);
      streamBig(true);
      // The transfer took the free place and returned it when it was freed, so the count is again
      // one below the limit.
      EXPECT_EQ(libraryState->largeReadTransfers, SKIFF_LARGE_READ_TRANSFERS - 1);
   }
   for (SkiffRequest *r : stalled) {
      Skiff_FreeRequest(r);
   }
   EXPECT_EQ(libraryState->largeReadTransfers, 0u);
   for (const Completion &c : stalledDone) {
      EXPECT_EQ(c.calls, 0); // freed before their end: no completion
   }
}

// Adds the test CA to the context of the connection, which lets a case verify without naming a CA
// file. The counter behind user shows that the procedure ran.
void SKIFF_CALL TrustTestCa(SkiffRequest *, void *sslContext, void *clientData)
{
   auto *c = static_cast<Completion *>(clientData);
   (*static_cast<int *>(c->user))++;
   SSL_CTX_load_verify_locations(static_cast<SSL_CTX *>(sslContext),
                                 TestCerts::get().caFile.c_str(), nullptr);
}

TEST_F(DataPath, TlsVerificationAlternatives)
{
   const TestCerts &certs = TestCerts::get();
   // listener is the index of the tls call in the fixture. The pairs show what each option does:
   // the revoked certificate passes until a CRL is given together with a CA file, and a CRL
   // without one changes nothing. Manual verification accepts the wrong host and does not use the
   // CA file, so it succeeds only where the context procedure supplies the CA.
   struct Case {
      const char *what;
      size_t listener;
      const char *host;
      std::string caFile, caPath, crl;
      bool manual, ctxProc;
      SkiffErrorCode code;
   } cases[] = {
      {"CA file", 0, "localhost", certs.caFile, "", "", false, false, SKIFF_ERROR_NONE},
      {"CA path", 0, "127.0.0.1", "", certs.caDir, "", false, false, SKIFF_ERROR_NONE},
      {"CA file and CRL, good cert", 0, "localhost", certs.caFile, "", certs.crlFile, false, false,
       SKIFF_ERROR_NONE},
      {"revoked without CRL", 1, "localhost", certs.caFile, "", "", false, false, SKIFF_ERROR_NONE},
      {"revoked with CRL", 1, "localhost", certs.caFile, "", certs.crlFile, false, false,
       SKIFF_ERROR_SSL_SECURITY},
      {"default store", 0, "localhost", "", "", "", false, false, SKIFF_ERROR_SSL_SECURITY},
      {"CRL alone is ignored", 1, "localhost", "", "", certs.crlFile, false, true,
       SKIFF_ERROR_NONE},
      {"wrong host", 2, "localhost", certs.caFile, "", "", false, false, SKIFF_ERROR_SSL_SECURITY},
      {"manual: no host check", 2, "localhost", certs.caFile, "", certs.crlFile, true, true,
       SKIFF_ERROR_NONE},
      {"manual: CA options unused", 0, "localhost", certs.caFile, "", "", true, false,
       SKIFF_ERROR_SSL_SECURITY},
   };
   for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      SkiffRequest *r =
         Skiff_CreateRequestWithSSL(nginx->tlsUrl("/hello.txt", k.listener, k.host).c_str(),
                                    SKIFF_METHOD_GET, nullptr, nullptr, "", k.caFile.c_str(),
                                    k.caPath.c_str());
      // Set for each case, with an empty path where the row names no CRL.
      Skiff_SetSslCrlFilePath(r, k.crl.c_str());
      Skiff_SetSslManualVerification(r, k.manual);
      if (k.ctxProc) {
         Skiff_SetSslCtxProc(r, TrustTestCa);
      }
      int ctxCalls = 0;
      Completion c = RunOne(host, r, 0, nullptr, nullptr, &ctxCalls);
      EXPECT_EQ(c.errorCode, k.code);
      if (k.code == SKIFF_ERROR_NONE) {
         EXPECT_EQ(c.content, "hello");
      }
      // Compared as yes or no: the procedure must run where it was set and nowhere else, but how
      // often it runs is left open.
      EXPECT_EQ(ctxCalls > 0, k.ctxProc);
      Skiff_FreeRequest(r);
   }
}

} // namespace
