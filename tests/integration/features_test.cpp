// The request and response features beside the base API, against real
// servers: result texts and libcurl's detail of a failure, binary bodies,
// decoding, HTTP versions and multiplexing (nghttpx in front of nginx), the
// total time limit, redirect control, timing, method words, log routing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/internal.h"
#include "httpbin_server.h"
#include "log_capture.h"
#include "nghttpx_server.h"
#include "nginx_server.h"
#include "scripted_server.h"
#include "skiff.h"
#include "support_util.h"
#include "test_certs.h"
#include "uv_host.h"

namespace {

using skiff_test::Httpbin;
using skiff_test::LogCapture;
using skiff_test::Nghttpx;
using skiff_test::NghttpxOptions;
using skiff_test::Nginx;
using skiff_test::NginxConfig;
using skiff_test::Script;
using skiff_test::ScriptedServer;
using skiff_test::TestCerts;
using skiff_test::UvHost;

// What a completion procedure saw, copied out of the response.
struct Result {
   // Counts completions instead of flagging one, so that a test can tell a request that completed
   // twice from one that completed once. The waits in this file poll it.
   int calls = 0;
   SkiffErrorCode errorCode = 0;
   int32_t responseCode = 0;
   std::string content; // contentSize bytes
   uint64_t contentSize = 0;
   // Kept apart from `detail` because Record turns a null errorDetail into "": without the flag, a
   // response with no detail and one with an empty text would look the same.
   bool hasDetail = false;
   std::string detail;
   uint32_t httpVersion = 0;
};

// `data` must point at a Result itself, since it is cast back straight from void *. The Result has
// to stay at the same address until the completion arrives, which is why the tests that send
// several requests size their result vectors before the first send and never grow them afterwards.
void SKIFF_CALL Record(SkiffRequest *, SkiffResponse *response, void *data)
{
   Result *r = static_cast<Result *>(data);
   r->calls++;
   r->errorCode = response->errorCode;
   r->responseCode = response->responseCode;
   r->contentSize = response->contentSize;
   // The explicit length keeps NUL bytes inside the body. Assigning from the pointer alone would
   // stop at the first of them, and the comparisons of big.bin would fail.
   r->content.assign(response->content, response->contentSize);
   r->hasDetail = response->errorDetail != nullptr;
   r->detail = r->hasDetail ? response->errorDetail : "";
   r->httpVersion = response->httpVersion;
   // Comes last: content and errorDetail are read through the response, so everything must be
   // copied out before it is given back.
   Skiff_FreeResponse(response);
}

// Read from the steady clock, so a change of the system time during a test cannot distort the
// durations that the limits are checked against.
uint64_t NowMs()
{
   return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Sends one request and turns the host's loop until its completion has filled the local Result,
// which is returned by value. The request is left to the caller, who can still read its headers,
// timing and effective URL and must then free it. A failed send or a timeout is recorded as a test
// failure, but the function still returns, with `calls` 0.
Result RunRequest(UvHost &host, SkiffRequest *request, int timeoutMs = 20000)
{
   Result r;
   EXPECT_TRUE(Skiff_SendRequest(request, Record, &r));
   EXPECT_TRUE(host.RunUntil([&] { return r.calls > 0; }, timeoutMs));
   return r;
}

// Only creates the request. The caller sets options between this and the send, and frees the
// request at the end. The body defaults to "" and not to null.
SkiffRequest *Get(const std::string &url, SkiffMethod method = SKIFF_METHOD_GET,
                  const char *body = "")
{
   return Skiff_CreateRequest(url.c_str(), method, nullptr, nullptr, body);
}

// Names the test CA's file, because the servers here present certificates that the system's own
// store would not vouch for.
SkiffRequest *GetTls(const std::string &url)
{
   return Skiff_CreateRequestWithSSL(url.c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "",
                                     TestCerts::get().caFile.c_str(), nullptr);
}

// One nginx serves all tests of the suite: googletest calls the two static procedures once, before
// the first test and after the last. What the tests change in the library belongs to the UvHost
// that each of them makes for itself.
class FeaturesTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      // Tests rebuild these files in memory to compare bodies, so size and seed must stay in step
      // with them: big.bin is patternBytes(2 << 20, 7), that is 2 MiB or 2097152 bytes, and
      // text.txt is 20000 times 'a' plus the 8 bytes of "the end\n", 20008 in all.
      nginx = new Nginx(NginxConfig()
                           .standardLocations()
                           .tls(TestCerts::get().serverCert, TestCerts::get().serverKey)
                           .patternFile("big.bin", 2 << 20, 7)
                           .file("text.txt", std::string(20000, 'a') + "the end\n"));
   }
   static void TearDownTestSuite()
   {
      delete nginx;
      // Http2Test runs this same pair of procedures for its own suite and so uses the same static
      // pointer. Clearing it leaves no dangling pointer between the two suites.
      nginx = nullptr;
   }
   // Static because googletest builds a new fixture object for each test, while the server has to
   // live across them.
   static Nginx *nginx;
};

Nginx *FeaturesTest::nginx = nullptr;

// Walks a list of 20 codes and checks that each has a text of its own, then that numbers outside
// the list share the one fallback text. A new code is covered only once it is added to the list.
TEST_F(FeaturesTest, ErrorTextsAreDistinctConstantsWithAFallback)
{
   const SkiffErrorCode codes[] = {
      SKIFF_ERROR_NONE,
      SKIFF_ERROR_UNSUPPORTED_PROTOCOL,
      SKIFF_ERROR_URL_MALFORMAT,
      SKIFF_ERROR_COULDNT_RESOLVE_PROXY,
      SKIFF_ERROR_COULDNT_RESOLVE_HOST,
      SKIFF_ERROR_COULDNT_CONNECT,
      SKIFF_ERROR_HTTP_RETURNED_ERROR,
      SKIFF_ERROR_OPERATION_TIMEDOUT,
      SKIFF_ERROR_SSL_CONNECT_ERROR,
      SKIFF_ERROR_TOO_MANY_REDIRECTS,
      SKIFF_ERROR_TRANSFER,
      SKIFF_ERROR_SSL_SECURITY,
      SKIFF_ERROR_INACTIVITY_TIMEOUT,
      SKIFF_ERROR_PROXY_AUTH_REQUIRED,
      SKIFF_ERROR_GENERIC,
      SKIFF_ERROR_PROXY_INVALID,
      SKIFF_ERROR_COOKIE_FILE,
      SKIFF_ERROR_HEADER_TOO_LARGE,
      SKIFF_ERROR_INCOMPLETE_HEAD,
      SKIFF_ERROR_HOST_REFUSED,
   };
   // Code 2 plays the part of a number without a text. Its result is taken first because the loop
   // compares each known code with it; the fallback's exact wording is checked after the loop.
   const std::string unknown = Skiff_ErrorText(2);
   std::set<std::string> seen;
   for (SkiffErrorCode code : codes) {
      const char *text = Skiff_ErrorText(code);
      ASSERT_NE(text, nullptr);
      EXPECT_NE(std::string(text), unknown) << code;
      EXPECT_FALSE(std::string(text).empty()) << code;
      // Both sides are const char pointers, so this compares addresses and not characters. A text
      // built anew on each call would fail here even with equal wording.
      EXPECT_EQ(text, Skiff_ErrorText(code)) << "the same static text each time";
      seen.insert(text);
   }
   // A set drops duplicates: if two of the 20 codes shared a text, it would hold 19 entries and
   // the sizes would differ.
   EXPECT_EQ(seen.size(), sizeof codes / sizeof codes[0]);
   EXPECT_EQ(unknown, "unknown result code");
   EXPECT_EQ(std::string(Skiff_ErrorText(0xFFFFFFFFu)), unknown);
}

// Runs seven outcomes over one host and checks code and detail of each. A delivered answer carries
// no detail, a libcurl failure carries libcurl's words, and a failure the library finds itself
// carries its own text for the code.
TEST_F(FeaturesTest, FailuresCarryLibcurlsDetailAndSuccessNone)
{
   // The object stays alive for the whole test, since its port must go on refusing until the loop
   // has used it. The port number is then looked for in the detail.
   skiff_test::RefusingPort closed;
   int closedPort = closed.port();
   // Takes the request and closes without sending a byte, which libcurl reports as an empty reply
   // and not as a cut transfer.
   ScriptedServer empty(Script().readRequest().close());
   std::string emptyUrl = "http://127.0.0.1:" + std::to_string(empty.port()) + "/";
   // Promises 10 body bytes and sends the 5 of "five." before closing, so libcurl ends the
   // transfer with bytes still outstanding.
   ScriptedServer shortBody(
      Script().readRequest().send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfive.").close());
   std::string shortUrl = shortBody.url("/");
   struct Case {
      std::string url;
      SkiffErrorCode code;
      std::string detailPart; // "" for no detail at all
      const char *proxy = nullptr;
   } cases[] = {
      {nginx->url("/hello.txt"), SKIFF_ERROR_NONE, ""},
      {nginx->url("/missing"), SKIFF_ERROR_NONE, ""}, // a 404 is a delivered answer
      {emptyUrl, SKIFF_ERROR_EMPTY_REPLY, "Empty reply from server"},
      // A routine failure without a code of its own.
      {shortUrl, SKIFF_ERROR_GENERIC, "transfer closed"},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/", SKIFF_ERROR_COULDNT_CONNECT,
       std::to_string(closedPort)},
      {"ftp://127.0.0.1/x", SKIFF_ERROR_UNSUPPORTED_PROTOCOL, "ftp"},
      // The library's own result: its text.
      {nginx->url("/hello.txt"), SKIFF_ERROR_PROXY_INVALID,
       Skiff_ErrorText(SKIFF_ERROR_PROXY_INVALID), "http://127.0.0.1:1\r\nX: y"},
   };
   UvHost host;
   LogCapture log;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.url);
      SkiffRequest *r = Get(c.url);
      // Set in the last case only. The line break inside the proxy text is what makes the value
      // invalid, so the failure comes from the library's own check, although the URL itself would
      // have worked.
      if (c.proxy != nullptr) {
         Skiff_SetProxy(r, c.proxy, SKIFF_PROXY_HTTP);
      }
      Result res = RunRequest(host, r);
      EXPECT_EQ(res.errorCode, c.code);
      if (c.detailPart.empty()) {
         EXPECT_FALSE(res.hasDetail);
      } else {
         ASSERT_TRUE(res.hasDetail);
         EXPECT_NE(res.detail.find(c.detailPart), std::string::npos) << res.detail;
         // The detail has to be a single line, with no trailing newline either.
         EXPECT_EQ(res.detail.find('\n'), std::string::npos);
      }
      Skiff_FreeRequest(r);
   }
   // Routine failures are told at the information level, never as
   // unrecognised.
   EXPECT_FALSE(log.Contains("Unrecognized")) << log.All();
   // Exactly one of the seven cases, the body cut short, ends in SKIFF_ERROR_GENERIC and writes
   // this line. The failures with a code of their own must not write it, so a count of 2 would
   // mean one of them did.
   ASSERT_EQ(log.Count("Skiff: The transfer failed: "), 1u) << log.All();
   // The captured texts and their levels are parallel vectors: levels[i] belongs to lines[i].
   for (size_t i = 0; i < log.lines.size(); i++) {
      if (log.lines[i].find("The transfer failed") != std::string::npos) {
         EXPECT_EQ(log.levels[i], SKIFF_LOG_INFO);
      }
   }
}

// Fetches 2 MiB of patterned bytes and compares size and content, then asks for the same path with
// HEAD to see that the size counts bytes received and not bytes announced.
TEST_F(FeaturesTest, BinaryBodyLengthIsTheByteCount)
{
   std::string expected = skiff_test::patternBytes(2 << 20, 7);
   // Guards the test itself: with a body free of NUL bytes, a length found by searching for the
   // terminator would be right too, and the check below would prove nothing.
   ASSERT_NE(expected.find('\0'), std::string::npos) << "the fixture must hold NUL bytes";
   UvHost host;
   SkiffRequest *r = Get(nginx->url("/big.bin"));
   Result res = RunRequest(host, r);
   EXPECT_EQ(res.contentSize, expected.size());
   // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 2 MiB, as
   // EXPECT_EQ would.
   EXPECT_TRUE(res.content == expected);
   Skiff_FreeRequest(r);

   SkiffRequest *head = Get(nginx->url("/big.bin"), SKIFF_METHOD_HEAD);
   res = RunRequest(host, head);
   EXPECT_EQ(res.responseCode, 200);
   // A HEAD answer may state the length of the file in Content-Length, but no body follows, so the
   // size must be 0.
   EXPECT_EQ(res.contentSize, 0u);
   Skiff_FreeRequest(head);
}

// Tells whether a received header line starts with `prefix`, ignoring case. The prefix may reach
// into the value: "Content-Encoding: gzip" asks for name and value at once. The headers are read
// from the request, so call it after the completion and before Skiff_FreeRequest.
bool HasHeader(SkiffRequest *r, const std::string &prefix)
{
   for (uint32_t i = 0; i < Skiff_GetNumResponseHeaders(r); i++) {
      if (StrUtil_CaselessStartsWith(Skiff_GetResponseHeader(r, i), prefix.c_str())) {
         return true;
      }
   }
   return false;
}

// Fetches the same file with four settings. The body must be the same 20008 bytes each time, so
// the Content-Encoding header is what tells whether gzip really travelled. Later parts look at the
// header that "" sends and at a refused value.
TEST_F(FeaturesTest, DecompressionOnRequestOnly)
{
   const std::string original = std::string(20000, 'a') + "the end\n";
   struct Case {
      const char *encodings; // NULL: not asked
      bool compressed;       // the server sent gzip
   } cases[] = {{nullptr, false}, {"", true}, {"gzip", true}, {"br, gzip;q=0.5", true}};
   UvHost host;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.encodings != nullptr ? c.encodings : "(none)");
      SkiffRequest *r = Get(nginx->url("/gzip/text.txt"));
      ASSERT_TRUE(Skiff_SetAcceptEncoding(r, c.encodings));
      Result res = RunRequest(host, r);
      EXPECT_EQ(res.responseCode, 200);
      // The header stays visible to the caller even when the body was decoded, so its presence
      // does not mean that `content` is still compressed.
      EXPECT_EQ(HasHeader(r, "Content-Encoding: gzip"), c.compressed);
      // The size is that of the decoded bytes, not of the much shorter gzip stream.
      EXPECT_EQ(res.contentSize, original.size());
      EXPECT_TRUE(res.content == original);
      Skiff_FreeRequest(r);
   }

   // "" offers every decoder the installed libcurl has.
   SkiffRequest *r = Get(nginx->url("/headers"));
   ASSERT_TRUE(Skiff_SetAcceptEncoding(r, ""));
   Result res = RunRequest(host, r);
   const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
   // The answer of /headers repeats the request's own header lines, which lets the test read what
   // was really sent.
   std::string sent = res.content;
   EXPECT_NE(sent.find("Accept-Encoding: "), std::string::npos) << sent;
   EXPECT_NE(sent.find("gzip"), std::string::npos) << sent;
   // Compares two truths, so it holds with and without the decoder: brotli must be offered exactly
   // when libcurl has it. The space before "br" keeps the search from matching the letters inside
   // another word.
   EXPECT_EQ(sent.find(" br") != std::string::npos, (info->features & CURL_VERSION_BROTLI) != 0);
   EXPECT_EQ(sent.find("zstd") != std::string::npos, (info->features & CURL_VERSION_ZSTD) != 0);
   Skiff_FreeRequest(r);

   LogCapture log;
   SkiffRequest *bad = Get(nginx->url("/headers"));
   // A valid value goes in first, so that the refusal below can be shown to leave it alone and not
   // merely to set nothing.
   ASSERT_TRUE(Skiff_SetAcceptEncoding(bad, "gzip"));
   EXPECT_FALSE(Skiff_SetAcceptEncoding(bad, "gzip\r\nX-Injected: 1"));
   EXPECT_TRUE(log.Contains("Skiff_SetAcceptEncoding"));
   // Sent after the refusal, because the return value and the log line alone would not show what
   // ended up on the wire.
   res = RunRequest(host, bad);
   EXPECT_EQ(res.content.find("X-Injected"), std::string::npos);
   EXPECT_NE(res.content.find("Accept-Encoding: gzip"), std::string::npos) << "kept as it was";
   Skiff_FreeRequest(bad);
}

// zstd, which neither nginx nor httpbin sends here: a body compressed with
// the zstd command, served by the scripted server.
TEST_F(FeaturesTest, ZstdBodyIsDecodedWhereLibcurlHasIt)
{
   // Skips instead of failing, since the decoder depends on how the installed libcurl was built.
   // It comes first, so the zstd command is needed only where the test can run.
   if ((curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ZSTD) == 0) {
      GTEST_SKIP() << "this libcurl has no zstd decoder";
   }
   // 150000 bytes: a pattern to notice damage by, and a run of 50000 equal bytes that shrinks to
   // almost nothing, so that the compressed file is surely the smaller one.
   const std::string original = skiff_test::patternBytes(100000, 3) + std::string(50000, 'z');
   skiff_test::ScratchDir dir("skiff-zstd");
   skiff_test::writeFile(dir.file("body"), original);
   auto run =
      skiff_test::runCommand({"zstd", "-q", "-f", dir.file("body"), "-o", dir.file("body.zst")});
   ASSERT_EQ(run.exitCode, 0) << run.output;
   std::string compressed = skiff_test::readFile(dir.file("body.zst"));
   ASSERT_LT(compressed.size(), original.size());
   // The script sends the zstd body whatever the request offers, and starts again for the next
   // connection, so one server answers all three cases.
   ScriptedServer server(
      Script().readRequest().respond(200, compressed, {"Content-Encoding: zstd"}).loop());
   std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
   UvHost host;
   struct Case {
      const char *encodings;
      // With null nothing was asked for, so the compressed bytes are handed over as they came,
      // even though the header names an encoding libcurl could decode.
      std::string expected;
   } cases[] = {{"", original}, {"zstd", original}, {nullptr, compressed}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.encodings != nullptr ? c.encodings : "(none)");
      SkiffRequest *r = Get(url);
      ASSERT_TRUE(Skiff_SetAcceptEncoding(r, c.encodings));
      Result res = RunRequest(host, r);
      EXPECT_EQ(res.errorCode, SKIFF_ERROR_NONE) << res.detail;
      EXPECT_EQ(res.contentSize, c.expected.size());
      EXPECT_TRUE(res.content == c.expected);
      Skiff_FreeRequest(r);
   }
   // Entry 0 belongs to the first case, the one with "". Putting another case first would change
   // what this line checks.
   EXPECT_NE(server.requests()[0].find("zstd"), std::string::npos) << "offered by \"\"";
}

// Covers the limit in both phases, before the first byte and while the body flows, and checks that
// a limit which is not reached leaves the transfer alone.
TEST_F(FeaturesTest, TotalTimeLimitEndsASlowTransfer)
{
   UvHost host;
   struct Case {
      std::string path;
      // At 100000 bytes per second the 2097152 bytes of big.bin would need about 21 s, and
      // /delay?s=5 holds its answer for 5 s. Both lie far beyond the limits of 500 and 300 ms, so
      // only the limit can end them early.
      uint32_t limitMs;
      SkiffErrorCode code;
   } cases[] = {
      {"/delay?s=5", 300, SKIFF_ERROR_OPERATION_TIMEDOUT},                // no answer yet
      {"/slow/big.bin?rate=100000", 500, SKIFF_ERROR_OPERATION_TIMEDOUT}, // body flowing
      {"/hello.txt", 10000, SKIFF_ERROR_NONE},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.path);
      SkiffRequest *r = Get(nginx->url(c.path));
      Skiff_SetTotalTimeout(r, c.limitMs);
      uint64_t start = NowMs();
      Result res = RunRequest(host, r);
      uint64_t tookMs = NowMs() - start;
      EXPECT_EQ(res.errorCode, c.code) << res.detail;
      if (c.code == SKIFF_ERROR_OPERATION_TIMEDOUT) {
         // Allows for 50 ms of clock and timer rounding: a limit of 300 must take at least 250 ms.
         // The subtraction is unsigned, so a case that expects a timeout needs a limit of at least
         // 50.
         EXPECT_GE(tookMs, c.limitMs - 50);
         EXPECT_LT(tookMs, 4000u) << "well before the server would have finished";
         // The first letter is left out so that both "Timed out" and "timed out" match.
         EXPECT_NE(res.detail.find("imed out"), std::string::npos) << res.detail;
      }
      Skiff_FreeRequest(r);
   }
}

// Each row gives the switch, the bound, and what must come out: code, status of the last answer,
// and number of redirects followed. /chain/3 needs three redirects to reach its 200, so a bound of
// 3 is just enough, while a bound of 2 ends on the third 302 with a count of 2. A bound of 0 fails
// on the first redirect, unlike `follow` false, which delivers the redirect as a normal answer.
TEST_F(FeaturesTest, RedirectControlAndCounts)
{
   struct Case {
      const char *path;
      bool follow;
      uint32_t max;
      SkiffErrorCode code;
      int32_t status;
      uint32_t redirects;
   } cases[] = {
      {"/chain/3", true, 30, SKIFF_ERROR_NONE, 200, 3},
      {"/chain/3", true, 3, SKIFF_ERROR_NONE, 200, 3},
      {"/chain/3", true, 2, SKIFF_ERROR_TOO_MANY_REDIRECTS, 302, 2},
      {"/redirect/301", true, 0, SKIFF_ERROR_TOO_MANY_REDIRECTS, 301, 0},
      {"/chain/3", false, 30, SKIFF_ERROR_NONE, 302, 0},
      {"/loop", true, 30, SKIFF_ERROR_TOO_MANY_REDIRECTS, 302, 30}, // the default bound
   };
   UvHost host;
   for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.path) + " follow " + std::to_string(c.follow) + " max " +
                   std::to_string(c.max));
      SkiffRequest *r = Get(nginx->url(c.path));
      // Rows with `follow` and 30 leave the setter uncalled, so they test the defaults and not an
      // explicit 30. The /loop row depends on this to show that 30 is the bound nobody had to set.
      if (!(c.follow && c.max == 30)) {
         Skiff_SetRedirects(r, c.follow, c.max);
      }
      Result res = RunRequest(host, r);
      EXPECT_EQ(res.errorCode, c.code);
      EXPECT_EQ(res.responseCode, c.status);
      SkiffTransferTiming t;
      ASSERT_TRUE(Skiff_GetTransferTiming(r, &t, sizeof t));
      EXPECT_EQ(t.redirectCount, c.redirects);
      // An unfollowed redirect is the caller's to handle: the target is in the Location header,
      // and the effective URL is still the one asked for.
      if (!c.follow) {
         EXPECT_TRUE(HasHeader(r, "Location: "));
         const char *url = nullptr;
         ASSERT_TRUE(Skiff_GetEffectiveURL(r, &url));
         EXPECT_EQ(std::string(url), nginx->url(c.path));
      }
      Skiff_FreeRequest(r);
   }
}

// Checks the timing record in three states of a request: never sent, sent over a new connection,
// and sent over a reused one. TLS is used so that the handshake has a time of its own to compare.
TEST_F(FeaturesTest, TimingOfFreshAndReusedConnections)
{
   UvHost host;
   SkiffTransferTiming t;
   SkiffRequest *idle = Get(nginx->url("/hello.txt"));
   EXPECT_FALSE(Skiff_GetTransferTiming(idle, &t, sizeof t)) << "never started";
   Skiff_FreeRequest(idle);

   std::string url = nginx->tlsUrl("/hello.txt");
   SkiffRequest *first = GetTls(url);
   ASSERT_EQ(RunRequest(host, first).errorCode, SKIFF_ERROR_NONE);
   ASSERT_TRUE(Skiff_GetTransferTiming(first, &t, sizeof t));
   EXPECT_EQ(t.newConnections, 1u);
   EXPECT_GT(t.connect, 0u);
   // The chain of comparisons fits times that all count from the start of the transfer, each
   // including the phases before it: name lookup, connect, handshake, first byte, total. To get
   // the length of one phase, subtract its predecessor.
   EXPECT_LE(t.nameLookup, t.connect);
   EXPECT_LT(t.connect, t.tlsHandshake);
   EXPECT_LE(t.tlsHandshake, t.firstByte);
   EXPECT_LE(t.firstByte, t.total);
   EXPECT_LT(t.total, 10u * 1000 * 1000);

   // A record of an older, shorter layout gets only its own bytes.
   struct {
      uint64_t nameLookup;
      uint64_t guard;
   } shorter = {0, 0x5555};
   // Passes a size of 8, the length of the first member alone. Anything written beyond it would
   // land in `guard`, which sits right behind and must still hold 0x5555 afterwards.
   ASSERT_TRUE(Skiff_GetTransferTiming(first, reinterpret_cast<SkiffTransferTiming *>(&shorter),
                                       sizeof(uint64_t)));
   EXPECT_EQ(shorter.nameLookup, t.nameLookup);
   EXPECT_EQ(shorter.guard, 0x5555u);
   Skiff_FreeRequest(first);

   // Goes to the same URL with the same CA file on the same host object, so the connection left by
   // the first request fits and can be taken again.
   SkiffRequest *second = GetTls(url);
   ASSERT_EQ(RunRequest(host, second).errorCode, SKIFF_ERROR_NONE);
   ASSERT_TRUE(Skiff_GetTransferTiming(second, &t, sizeof t));
   EXPECT_EQ(t.newConnections, 0u) << "the first request's connection was reused";
   // Phases that did not happen on a reused connection.
   EXPECT_EQ(t.nameLookup, 0u);
   EXPECT_EQ(t.connect, 0u);
   EXPECT_EQ(t.tlsHandshake, 0u);
   EXPECT_GT(t.total, 0u);
   Skiff_FreeRequest(second);
}

// The host-connection cap holds until shutdown, also after a burst whose
// idle connections the library closed by starting a fresh multi handle.
TEST_F(FeaturesTest, TheHostConnectionCapOutlivesTheClosingOfIdleConnections)
{
   UvHost host;
   // Set once, before both bursts, and on purpose not repeated in between: the second burst shows
   // whether the value survived the change of multi handle.
   ASSERT_TRUE(Skiff_SetMaxHostConnections(1));
   // Sends `count` requests at once, waits for all of them and returns how many connections they
   // opened, as the sum of newConnections. `results` has its full size from the start, because
   // Record is given addresses of its elements.
   auto burst = [&](const char *query, int count) {
      std::vector<Result> results(count);
      std::vector<SkiffRequest *> requests;
      for (int i = 0; i < count; i++) {
         requests.push_back(Get(nginx->url(std::string("/hello.txt?") + query)));
         EXPECT_TRUE(Skiff_SendRequest(requests.back(), Record, &results[i]));
      }
      EXPECT_TRUE(host.RunUntil(
         [&] {
            for (const Result &r : results) {
               if (r.calls == 0) {
                  return false;
               }
            }
            return true;
         },
         20000));
      uint32_t connections = 0;
      for (int i = 0; i < count; i++) {
         EXPECT_EQ(results[i].errorCode, SKIFF_ERROR_NONE);
         SkiffTransferTiming t;
         EXPECT_TRUE(Skiff_GetTransferTiming(requests[i], &t, sizeof t));
         connections += t.newConnections;
         Skiff_FreeRequest(requests[i]);
      }
      return connections;
   };
   EXPECT_EQ(burst("a", 20), 1u);
   // More than a few requests were held, and none is now: the idle
   // connections go at the next turn, with the multi handle that had them.
   ASSERT_TRUE(libraryState->idleCloseArmed);
   ASSERT_TRUE(host.RunUntil([] { return !libraryState->idleCloseArmed; }, 5000));
   // Exactly 1 is meaningful on both sides: 0 would mean that the old idle connection was still in
   // use, and more than 1 that the new multi handle lacked the cap.
   EXPECT_EQ(burst("b", 5), 1u) << "five at once over the one connection the cap allows";
}

// The SkiffMethod decides how the body is handled, and the word replaces only what stands on the
// request line. PATCH is therefore sent once as a POST and once as a PUT, whose body /echo
// returns. The second half feeds in words that must be refused.
TEST_F(FeaturesTest, MethodWordsBeyondTheFive)
{
   struct Case {
      SkiffMethod method;
      const char *word;
      const char *path;
      const char *body;
      std::string expected;
   } cases[] = {
      {SKIFF_METHOD_GET, "OPTIONS", "/method", "", "OPTIONS"},
      {SKIFF_METHOD_GET, "PROPFIND", "/method", "", "PROPFIND"},
      {SKIFF_METHOD_GET, "M-SEARCH", "/method", "", "M-SEARCH"},
      {SKIFF_METHOD_POST, "PATCH", "/method", "x=1", "PATCH"},
      {SKIFF_METHOD_PUT, "PATCH", "/echo", "patched body", "patched body"},
      {SKIFF_METHOD_DELETE, "PURGE", "/method", "", "PURGE"},
      {SKIFF_METHOD_GET, "HEAD", "/hello.txt", "", ""}, // no body awaited
      {SKIFF_METHOD_DELETE, nullptr, "/method", "", "DELETE"},
   };
   UvHost host;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.word != nullptr ? c.word : "(none)");
      SkiffRequest *r = Get(nginx->url(c.path), c.method, c.body);
      // In libcurl's header list, a name with a colon and no value removes that header, so no
      // request here waits for a "100 Continue" before sending its body.
      Skiff_AppendRequestHeader(r, "Expect:");
      // A first word is set so that each case also shows the later call winning, and the null of
      // the last case taking the word away again: DELETE is sent there, not FIRST.
      ASSERT_TRUE(Skiff_SetCustomMethod(r, "FIRST"));
      ASSERT_TRUE(Skiff_SetCustomMethod(r, c.word));
      // The wait is cut to 5 s for the HEAD row: the answer to it has no body, and a transfer that
      // waited for one would hang until this limit.
      Result res = RunRequest(host, r, 5000);
      EXPECT_EQ(res.errorCode, SKIFF_ERROR_NONE) << res.detail;
      EXPECT_EQ(res.responseCode, 200);
      EXPECT_EQ(res.content, c.expected);
      Skiff_FreeRequest(r);
   }

   // Each holds something that an HTTP method token may not: nothing at all, a space, a line
   // break, bytes outside ASCII, brackets, a colon, quotes.
   const char *invalid[] = {"", "GET /x", "PA\r\nTCH", "P\xc3\x84TCH", "(X)", "A:B", "\"Q\""};
   LogCapture log;
   SkiffRequest *r = Get(nginx->url("/method"));
   ASSERT_TRUE(Skiff_SetCustomMethod(r, "PATCH"));
   for (const char *word : invalid) {
      SCOPED_TRACE(word);
      // Cleared for each word so that the count of 1 belongs to that word alone.
      log.Clear();
      EXPECT_FALSE(Skiff_SetCustomMethod(r, word));
      EXPECT_EQ(log.Count("Skiff: Skiff_SetCustomMethod: Refusing a method"), 1u);
   }
   EXPECT_FALSE(Skiff_SetCustomMethod(nullptr, "PATCH"));
   EXPECT_EQ(RunRequest(host, r).content, "PATCH") << "a refused word changes nothing";
   Skiff_FreeRequest(r);
}

// Request `a` sets three options and is freed. `b` and `c` then set none, and each looks for
// traces of `a`: `b` for the redirect switch, `c` for the method word and the offered encoding.
TEST_F(FeaturesTest, OptionsAreNotCarriedToTheNextRequestOnAKeptHandle)
{
   UvHost host;
   SkiffRequest *a = Get(nginx->url("/method"));
   Skiff_SetCustomMethod(a, "PATCH");
   Skiff_SetAcceptEncoding(a, "gzip");
   Skiff_SetRedirects(a, false, 0);
   EXPECT_EQ(RunRequest(host, a).content, "PATCH");
   Skiff_FreeRequest(a); // its handle is kept for the next start

   SkiffRequest *b = Get(nginx->url("/redirect/302"));
   Result res = RunRequest(host, b);
   EXPECT_EQ(res.responseCode, 200) << "redirects followed again";
   EXPECT_EQ(res.content, "Hello from nginx\n");
   Skiff_FreeRequest(b);
   SkiffRequest *c = Get(nginx->url("/headers"));
   res = RunRequest(host, c);
   // rfind with position 0 is a test for "starts with": /headers puts the request line first, and
   // it must say GET again and not PATCH.
   EXPECT_EQ(res.content.rfind("GET ", 0), 0u) << res.content;
   EXPECT_EQ(res.content.find("Accept-Encoding"), std::string::npos) << res.content;
   Skiff_FreeRequest(c);
}

// A pin reaches nginx under a name that does not resolve, for this request
// only: a later request to the same name on the kept handle, and one in
// flight beside the pinned one, resolve it as usual (and fail).  TLS still
// checks the certificate against the name.
TEST_F(FeaturesTest, PinsReachTheAddressForTheirRequestOnly)
{
   UvHost host;
   const std::string port = std::to_string(nginx->port());
   // The .invalid top-level domain is reserved and does not resolve, so only a pin can lead to the
   // server.
   const std::string pinned = "http://skiff-test.invalid:" + port + "/hello.txt";
   // The last two rows show the limits of a pin. One made for port 1 does not count for nginx's
   // port, so the name fails to resolve. With the right TLS port, cut from tlsUrl("") behind its
   // last colon, the connection is made, but the certificate does not fit the name: a security
   // error and not a resolve error proves both halves.
   const struct {
      const char *name;
      std::vector<std::string> pins;
      std::string url;
      SkiffErrorCode error;
   } cases[] = {
      {"ipv4", {"skiff-test.invalid:" + port + ":127.0.0.1"}, pinned, SKIFF_ERROR_NONE},
      {"second of two",
       {"other.invalid:" + port + ":127.0.0.2", "skiff-test.invalid:" + port + ":127.0.0.1"},
       pinned,
       SKIFF_ERROR_NONE},
      {"other port", {"skiff-test.invalid:1:127.0.0.1"}, pinned, SKIFF_ERROR_COULDNT_RESOLVE_HOST},
      {"tls name checked",
       {"skiff-test.invalid:" + nginx->tlsUrl("").substr(nginx->tlsUrl("").rfind(':') + 1) +
        ":127.0.0.1"},
       nginx->tlsUrl("/hello.txt", 0, "skiff-test.invalid"),
       SKIFF_ERROR_SSL_SECURITY},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      SkiffRequest *r = c.url.rfind("https", 0) == 0 ? GetTls(c.url) : Get(c.url);
      for (const std::string &pin : c.pins) {
         ASSERT_TRUE(Skiff_AddResolve(r, pin.c_str())) << pin;
      }
      // Started before the pinned request and waited for after it, so that the two overlap. A pin
      // kept in something they share would let this one succeed.
      SkiffRequest *beside = Get(pinned);
      Result other;
      ASSERT_TRUE(Skiff_SendRequest(beside, Record, &other));
      Result res = RunRequest(host, r);
      EXPECT_EQ(res.errorCode, c.error) << res.detail;
      if (c.error == SKIFF_ERROR_NONE) {
         EXPECT_EQ(res.content, "Hello from nginx\n");
      }
      EXPECT_TRUE(host.RunUntil([&] { return other.calls > 0; }, 20000));
      EXPECT_EQ(other.errorCode, SKIFF_ERROR_COULDNT_RESOLVE_HOST) << "not pinned beside";
      Skiff_FreeRequest(beside);
      // Must come before `later` is sent: only a freed request gives its handle back, and the
      // point of `later` is to run on that handle.
      Skiff_FreeRequest(r); // its handle is kept for the next start
      SkiffRequest *later = Get(pinned);
      EXPECT_EQ(RunRequest(host, later).errorCode, SKIFF_ERROR_COULDNT_RESOLVE_HOST)
         << "not pinned after";
      Skiff_FreeRequest(later);
   }
   // NULL removes the pins.
   SkiffRequest *r = Get(pinned);
   ASSERT_TRUE(Skiff_AddResolve(r, ("skiff-test.invalid:" + port + ":127.0.0.1").c_str()));
   // Null is accepted, not refused, and empties the list, so the request fails like one that never
   // had a pin.
   ASSERT_TRUE(Skiff_AddResolve(r, nullptr));
   EXPECT_EQ(RunRequest(host, r).errorCode, SKIFF_ERROR_COULDNT_RESOLVE_HOST);
   Skiff_FreeRequest(r);
}

TEST_F(FeaturesTest, PinTextsOtherThanHostPortAddressAreRefused)
{
   LogCapture log;
   SkiffRequest *r = Get(nginx->url("/hello.txt"));
   // IPv6 addresses may come with or without brackets: in "h:443:2001:db8::ff00:42:8329" the host
   // ends at the first colon and the port at the second, and all the rest is the address. 65535 is
   // the highest port allowed.
   const char *good[] = {"a.test:80:127.0.0.1",
                         "a_b-c.test:65535:10.0.0.1",
                         "h:1:[::1]",
                         "h:443:::1",
                         "h:443:2001:db8::ff00:42:8329",
                         "h:443:[::ffff:127.0.0.1]",
                         "h:443:1:2:3:4:5:6:7:8"};
   for (const char *text : good) {
      EXPECT_TRUE(Skiff_AddResolve(r, text)) << text;
   }
   // Most entries differ from a good pin in one place: a part left out, a port outside 1 to 65535,
   // an address that is no plain literal, trailing characters, or a host with a character that
   // libcurl's own resolve lists treat specially, such as a leading "-" or "+", or "*". A second
   // address after a comma is refused too.
   const char *bad[] = {
      "",
      "a.test",
      "a.test:80",
      "a.test:80:",
      ":80:127.0.0.1",
      "a.test::127.0.0.1",
      "a.test:0:127.0.0.1",
      "a.test:65536:127.0.0.1",
      "a.test:080x:127.0.0.1",
      "a.test:-1:127.0.0.1",
      "a.test:80:localhost",
      "a.test:80:127.0.0",
      "a.test:80:127.0.0.256",
      "a.test:80:127.0.0.01",
      "a.test:80:127.0.0.1,10.0.0.1",
      "a.test:80:127.0.0.1 ",
      "a.test:80:[127.0.0.1]",
      "a.test:80:[::1",
      "a.test:80:::1]",
      "a.test:80:1::2::3",
      "a.test:80:1:2:3:4:5:6:7:8:9",
      "a.test:80:12345::",
      "a.test:80::1",
      "a.test:80:1:",
      "a.test:80:127.0.0.1\r\nX: y",
      "a.test:80:127.0.0.1\n",
      "a\tb:80:127.0.0.1",
      "-a.test:80:127.0.0.1",
      "+a.test:80:127.0.0.1",
      "*:80:127.0.0.1",
      "a.test:80:127.0.0.1:81",
      "[::1]:80:127.0.0.1",
   };
   for (const char *text : bad) {
      EXPECT_FALSE(Skiff_AddResolve(r, text)) << text;
   }
   // One log line for each refused text. It is counted before the call with a null request, so
   // that call cannot change the number.
   EXPECT_EQ(log.Count("Skiff: Skiff_AddResolve: Refusing a pin"), std::size(bad));
   EXPECT_FALSE(Skiff_AddResolve(nullptr, "a.test:80:127.0.0.1"));
   // What is kept is what was accepted, in order, as libcurl entries.
   std::vector<std::string> kept;
   // Reads the list inside the request, because the return values alone do not show what libcurl
   // will be given.
   for (curl_slist *e = r->options.connectTo; e != nullptr; e = e->next) {
      kept.emplace_back(e->data);
   }
   // Equal sizes show that none of the refused texts left an entry behind.
   ASSERT_EQ(kept.size(), std::size(good));
   // The entries have the form host, port, address to connect to, port to connect to. The pin's
   // port is therefore written twice, and a bare IPv6 address gets brackets: "h:443:::1" becomes
   // "h:443:[::1]:443".
   EXPECT_EQ(kept[0], "a.test:80:127.0.0.1:80");
   EXPECT_EQ(kept[2], "h:1:[::1]:1");
   EXPECT_EQ(kept[3], "h:443:[::1]:443");
   Skiff_FreeRequest(r);
}

// IPv4 only reaches nginx on 127.0.0.1; IPv6 only cannot use an IPv4
// literal; both are refused values and cleared on a kept handle.
TEST_F(FeaturesTest, IpVersionSelectsTheAddressFamily)
{
   UvHost host;
   const struct {
      SkiffIpVersion version;
      SkiffErrorCode error;
   } cases[] = {
      {SKIFF_IP_VERSION_4, SKIFF_ERROR_NONE},
      {SKIFF_IP_VERSION_6, SKIFF_ERROR_COULDNT_CONNECT},
      {SKIFF_IP_VERSION_ANY, SKIFF_ERROR_NONE},
   };
   for (const auto &c : cases) {
      SkiffRequest *r = Get(nginx->url("/hello.txt"));
      ASSERT_TRUE(Skiff_SetIpVersion(r, c.version));
      Result res = RunRequest(host, r);
      EXPECT_EQ(res.errorCode, c.error) << c.version << " " << res.detail;
      Skiff_FreeRequest(r);
   }
   LogCapture log;
   SkiffRequest *r = Get(nginx->url("/hello.txt"));
   for (SkiffIpVersion v : {1u, 5u, 46u, 0xFFFFFFFFu}) {
      EXPECT_FALSE(Skiff_SetIpVersion(r, v)) << v;
   }
   EXPECT_EQ(log.Count("Skiff: Skiff_SetIpVersion: Unknown IP version"), 4u);
   // Still the default after four refusals: an unknown number is not stored and changes nothing.
   EXPECT_EQ(r->options.ipVersion, SKIFF_IP_VERSION_ANY);
   EXPECT_FALSE(Skiff_SetIpVersion(nullptr, SKIFF_IP_VERSION_4));
   Skiff_FreeRequest(r);
}

// No UvHost is made here, so the library is not initialised. Options can be set on a request all
// the same, but the host-connection cap cannot.
TEST_F(FeaturesTest, UnknownHttpVersionAndAnEarlyConnectionCapAreRefused)
{
   LogCapture log;
   SkiffRequest *r = Get(nginx->url("/hello.txt"));
   // A value other than the default is set first, so that the check further down can tell "kept"
   // from "reset to the default".
   EXPECT_TRUE(Skiff_SetHttpVersion(r, SKIFF_HTTP_VERSION_1_1));
   for (SkiffHttpVersion v : {1u, 2u, 12u, SKIFF_HTTP_VERSION_3, 0xFFFFFFFFu}) {
      EXPECT_FALSE(Skiff_SetHttpVersion(r, v)) << v;
   }
   EXPECT_EQ(log.Count("Skiff: Skiff_SetHttpVersion: Unknown HTTP version"), 5u);
   EXPECT_FALSE(Skiff_SetHttpVersion(nullptr, SKIFF_HTTP_VERSION_1_1));
   EXPECT_EQ(r->options.httpVersion, SKIFF_HTTP_VERSION_1_1);
   Skiff_FreeRequest(r);
   // The host-connection cap belongs to an initialised library.
   EXPECT_FALSE(Skiff_SetMaxHostConnections(4));
   EXPECT_TRUE(log.Contains("Skiff: Skiff_SetMaxHostConnections: The library is not initialised."));
}

// Every log line goes to the host's procedure while one is set, and nothing
// reaches standard error; without one they go to standard error.
TEST_F(FeaturesTest, LogLinesFollowTheLogProcedure)
{
   ScriptedServer empty(Script().readRequest().close());
   std::string emptyUrl = "http://127.0.0.1:" + std::to_string(empty.port()) + "/";
   skiff_test::ScratchDir dir("skiff-stderr");
   std::string errFile = dir.file("stderr.txt");
   // Text still buffered from before must go out to the real standard error, or it would land in
   // the file and spoil the check for an empty one.
   fflush(stderr);
   // A copy of the real standard error, kept so that it can be put back at the end.
   int saved = dup(2);
   ASSERT_GE(saved, 0);
   FILE *f = fopen(errFile.c_str(), "w");
   ASSERT_NE(f, nullptr);
   dup2(fileno(f), 2);
   // Closes only the descriptor that fopen made. Descriptor 2 is a duplicate by now and keeps the
   // file open.
   fclose(f);

   // Causes lines of each kind: trace output of a successful request, the failure of one that gets
   // no answer, and the warning for a refused call. Tracing is a global switch, so it is turned
   // off again before the second request.
   auto exercise = [&](UvHost &host) {
      traceEnabled = true; // trace lines, libcurl's verbose output
      SkiffRequest *r = Get(nginx->url("/hello.txt"));
      RunRequest(host, r);
      Skiff_FreeRequest(r);
      traceEnabled = false;
      SkiffRequest *e = Get(emptyUrl);
      RunRequest(host, e);
      Skiff_SetCustomMethod(e, "BAD WORD");
      Skiff_FreeRequest(e);
   };
   size_t captured = 0;
   {
      UvHost host;
      LogCapture log;
      exercise(host);
      captured = log.lines.size();
      EXPECT_TRUE(log.Contains("Skiff: SENDING"));
      ASSERT_TRUE(log.Contains("Refusing a method"));
      // A refused call is an error of the caller's.
      for (size_t i = 0; i < log.lines.size(); i++) {
         if (log.lines[i].find("Refusing a method") != std::string::npos) {
            EXPECT_EQ(log.levels[i], SKIFF_LOG_WARNING);
         }
      }
   }
   fflush(stderr);
   // Read between the two runs, since both write to the same file: this is what the first run
   // alone let through.
   std::string withProc = skiff_test::readFile(errFile);
   {
      UvHost host;
      exercise(host);
   }
   fflush(stderr);
   // Standard error is restored before the expectations below, so that nothing later in the
   // program ends up in the scratch file.
   dup2(saved, 2);
   close(saved);
   std::string withoutProc = skiff_test::readFile(errFile);
   EXPECT_GT(captured, 5u);
   EXPECT_EQ(withProc, "") << "written to standard error although a log procedure is set";
   EXPECT_NE(withoutProc.find("Skiff: SENDING"), std::string::npos);
   EXPECT_NE(withoutProc.find("Refusing a method"), std::string::npos);
}

// httpbin encodes with deflate and brotli as well as gzip, and answers
// methods nginx's static files do not.
class HttpbinFeaturesTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { httpbin = new Httpbin(); }
   static void TearDownTestSuite()
   {
      delete httpbin;
      httpbin = nullptr;
   }
   static Httpbin *httpbin;
};

Httpbin *HttpbinFeaturesTest::httpbin = nullptr;

TEST_F(HttpbinFeaturesTest, EveryEncodingLibcurlHasIsDecoded)
{
   const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
   struct Case {
      const char *path;
      const char *encoding; // the Content-Encoding httpbin sends
      const char *marker;   // in the decoded JSON
      // Taken from the feature bits of the libcurl in use, so a build without brotli passes over
      // that row instead of failing.
      bool available;
   } cases[] = {
      {"/gzip", "gzip", "\"gzipped\":true", (info->features & CURL_VERSION_LIBZ) != 0},
      {"/deflate", "deflate", "\"deflated\":true", (info->features & CURL_VERSION_LIBZ) != 0},
      {"/brotli", "br", "\"brotli\":true", (info->features & CURL_VERSION_BROTLI) != 0},
   };
   UvHost host;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.path);
      if (!c.available) {
         continue; // this libcurl has no decoder for it
      }
      SkiffRequest *r = Get(httpbin->url(c.path));
      ASSERT_TRUE(Skiff_SetAcceptEncoding(r, ""));
      Result res = RunRequest(host, r);
      EXPECT_EQ(res.responseCode, 200);
      EXPECT_TRUE(HasHeader(r, std::string("Content-Encoding: ") + c.encoding));
      std::string compact;
      for (char ch : res.content) {
         // Blanks and line breaks are dropped so that the marker matches however the JSON is laid
         // out: "gzipped": true and "gzipped":true become the same text.
         if (ch != ' ' && ch != '\n') compact += ch;
      }
      EXPECT_NE(compact.find(c.marker), std::string::npos) << res.content;
      EXPECT_EQ(res.contentSize, res.content.size());
      Skiff_FreeRequest(r);
   }
}

// Sends PATCH with a body and TRACE without one, and reads from httpbin's answers what reached the
// server.
TEST_F(HttpbinFeaturesTest, PatchAndTraceReachTheServer)
{
   UvHost host;
   SkiffRequest *patch = Get(httpbin->url("/patch"), SKIFF_METHOD_POST, "field=patched");
   // Declares the body as a form, so that httpbin parses it and returns it as a field with a
   // value, which is what the test looks for.
   Skiff_AppendRequestHeader(patch, "Content-Type: application/x-www-form-urlencoded");
   ASSERT_TRUE(Skiff_SetCustomMethod(patch, "PATCH"));
   Result res = RunRequest(host, patch);
   EXPECT_EQ(res.responseCode, 200) << res.content;
   EXPECT_NE(res.content.find("\"field\":\"patched\""), std::string::npos) << res.content;
   Skiff_FreeRequest(patch);

   SkiffRequest *trace = Get(httpbin->url("/anything"));
   ASSERT_TRUE(Skiff_SetCustomMethod(trace, "TRACE"));
   res = RunRequest(host, trace);
   EXPECT_EQ(res.responseCode, 200);
   EXPECT_NE(res.content.find("\"method\":\"TRACE\""), std::string::npos) << res.content;
   Skiff_FreeRequest(trace);
}

// HTTP versions and multiplexing against an HTTP/2 server: nghttpx in front
// of nginx, with a TLS listener (h2 by ALPN, or HTTP/1.1) and a plain one
// (h2c with prior knowledge, or HTTP/1.1).
class Http2Test : public FeaturesTest {
protected:
   static void SetUpTestSuite()
   {
      // The base goes first because nghttpx needs nginx's port for its backend. The teardown runs
      // the other way round, so the front never outlives what it forwards to.
      FeaturesTest::SetUpTestSuite();
      NghttpxOptions options;
      options.backendPort = nginx->port();
      front = new Nghttpx(options);
   }
   static void TearDownTestSuite()
   {
      delete front;
      front = nullptr;
      FeaturesTest::TearDownTestSuite();
   }
   static Nghttpx *front;
};

Nghttpx *Http2Test::front = nullptr;

// All rows share one host, so connections left by earlier rows can be taken by later ones. The
// order is part of the test: "plain 2" and "plain 1.1 after h2c" only mean something behind the
// row that opened the h2c connection.
TEST_F(Http2Test, VersionAskedForAndReported)
{
   struct Case {
      const char *name;
      std::string url;
      bool tls;
      SkiffHttpVersion ask;
      SkiffErrorCode code;
      // The version reported in the response, which can differ from the one asked for. It is 0
      // when no answer came.
      uint32_t used;
   } cases[] = {
      {"tls default", front->tlsUrl("/hello.txt"), true, SKIFF_HTTP_VERSION_DEFAULT,
       SKIFF_ERROR_NONE, SKIFF_HTTP_VERSION_2},
      {"tls 2", front->tlsUrl("/hello.txt"), true, SKIFF_HTTP_VERSION_2, SKIFF_ERROR_NONE,
       SKIFF_HTTP_VERSION_2},
      {"tls 1.1", front->tlsUrl("/hello.txt"), true, SKIFF_HTTP_VERSION_1_1, SKIFF_ERROR_NONE,
       SKIFF_HTTP_VERSION_1_1},
      {"plain prior knowledge", front->plainUrl("/hello.txt"), false,
       SKIFF_HTTP_VERSION_2_PRIOR_KNOWLEDGE, SKIFF_ERROR_NONE, SKIFF_HTTP_VERSION_2},
      // HTTP/2 is asked for over TLS only: HTTP/1.1, unless the h2c
      // connection is reused, which libcurl before 8.2 cannot do safely.
      {"plain 2", front->plainUrl("/hello.txt"), false, SKIFF_HTTP_VERSION_2, SKIFF_ERROR_NONE,
       curl_version_info(CURLVERSION_NOW)->version_num < 0x080200 ? SKIFF_HTTP_VERSION_1_1
                                                                  : SKIFF_HTTP_VERSION_2},
      {"plain 1.0", front->plainUrl("/hello.txt"), false, SKIFF_HTTP_VERSION_1_0, SKIFF_ERROR_NONE,
       SKIFF_HTTP_VERSION_1_0},
      {"plain 1.1 after h2c", front->plainUrl("/hello.txt"), false, SKIFF_HTTP_VERSION_1_1,
       SKIFF_ERROR_NONE, SKIFF_HTTP_VERSION_1_1},
      {"plain prior knowledge after 1.1 (fresh)", front->plainUrl("/hello.txt"), false,
       SKIFF_HTTP_VERSION_2_PRIOR_KNOWLEDGE, SKIFF_ERROR_NONE, SKIFF_HTTP_VERSION_2},
      {"HTTP/1.1-only server, prior knowledge", nginx->url("/hello.txt"), false,
       SKIFF_HTTP_VERSION_2_PRIOR_KNOWLEDGE, SKIFF_ERROR_GENERIC, 0},
   };
   UvHost host;
   LogCapture log; // the failure line of the failing case
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      SkiffRequest *r = c.tls ? GetTls(c.url) : Get(c.url);
      ASSERT_TRUE(Skiff_SetHttpVersion(r, c.ask));
      // The case's name works as a switch: a row with "(fresh)" in it gets a new connection.
      // Renaming such a row changes what it tests.
      if (std::string(c.name).find("(fresh)") != std::string::npos) {
         Skiff_SetFreshConnection(r);
      }
      Result res = RunRequest(host, r);
      // Compares only whether the request failed with whether it should have. The exact error code
      // in the row is not checked.
      EXPECT_NE(res.errorCode == SKIFF_ERROR_NONE, c.code != SKIFF_ERROR_NONE) << res.detail;
      EXPECT_EQ(res.httpVersion, c.used);
      if (c.code == SKIFF_ERROR_NONE) {
         EXPECT_EQ(res.responseCode, 200);
         EXPECT_EQ(res.content, "Hello from nginx\n");
      } else {
         EXPECT_TRUE(res.hasDetail);
      }
      Skiff_FreeRequest(r);
   }
}

// A bandwidth group throttles streams that share one HTTP/2 connection, and
// their bodies arrive whole.
TEST_F(Http2Test, AGroupThrottlesMultiplexedStreams)
{
   const uint64_t limit = 1u << 20; // bytes per second, for both together
   const std::string expected = skiff_test::patternBytes(2 << 20, 7);
   UvHost host;
   SkiffBandwidthGroup *group = Skiff_CreateBandwidthGroup(0, limit);
   std::vector<Result> results(2);
   std::vector<SkiffRequest *> requests;
   uint64_t start = NowMs();
   for (auto &res : results) {
      SkiffRequest *r = GetTls(front->tlsUrl("/big.bin"));
      // Makes the second request wait to see whether the first one's connection can be shared,
      // instead of opening its own at once. Without it the sum of connections below could be 2.
      Skiff_SetMultiplexWait(r, true);
      ASSERT_TRUE(Skiff_AddRequestToBandwidthGroup(group, r));
      requests.push_back(r);
      ASSERT_TRUE(Skiff_SendRequest(r, Record, &res));
   }
   ASSERT_TRUE(host.RunUntil([&] { return results[0].calls + results[1].calls == 2; }, 30000));
   uint64_t tookMs = NowMs() - start;
   uint32_t connections = 0;
   for (size_t i = 0; i < results.size(); i++) {
      EXPECT_EQ(results[i].errorCode, SKIFF_ERROR_NONE) << results[i].detail;
      EXPECT_EQ(results[i].httpVersion, SKIFF_HTTP_VERSION_2);
      EXPECT_EQ(results[i].contentSize, expected.size());
      EXPECT_TRUE(results[i].content == expected);
      SkiffTransferTiming t;
      ASSERT_TRUE(Skiff_GetTransferTiming(requests[i], &t, sizeof t));
      connections += t.newConnections;
      Skiff_FreeRequest(requests[i]);
   }
   EXPECT_EQ(connections, 1u);
   // 4 MiB at 1 MiB/s: about 4 s; never much faster than the limit allows.
   EXPECT_GE(tookMs, 2500u);
   // Deleted after both of its requests have been freed.
   Skiff_DeleteBandwidthGroup(group);
}

// Skiff_AbortRequest on one stream of a shared HTTP/2 connection, from
// its own receive procedure: that stream ends once with
// SKIFF_ERROR_ABORTED, its neighbour on the connection gets every byte.
struct Offered : Result {
   // Counts the calls of the receive procedure. The abort happens at the second, and a third would
   // be an error.
   int offers = 0;
};

bool SKIFF_CALL AbortAtSecondOffer(SkiffRequest *request, uint32_t, const void *, uint64_t,
                                   uint64_t, uint64_t, void *clientData)
{
   // The pointer was handed over as a Result *, because Record casts it back to exactly that type.
   // The way from void * therefore goes through Result first and only then down to Offered.
   auto *r = static_cast<Offered *>(static_cast<Result *>(clientData));
   EXPECT_LT(r->offers, 2) << "offered data after the abort";
   // Waits for the second offer so that the stream is aborted in mid-transfer, with some data
   // already delivered.
   if (++r->offers == 2) {
      EXPECT_TRUE(Skiff_AbortRequest(request, "the test aborts one stream"));
   }
   return true;
}

TEST_F(Http2Test, AnAbortedStreamLeavesItsNeighbourWhole)
{
   const std::string expected = skiff_test::patternBytes(2 << 20, 7);
   UvHost host;
   std::vector<Offered> results(2);
   std::vector<SkiffRequest *> requests;
   for (size_t i = 0; i < results.size(); i++) {
      SkiffRequest *r = GetTls(front->tlsUrl("/big.bin"));
      Skiff_SetMultiplexWait(r, true);
      requests.push_back(r);
      // Only the first request gets a receive procedure; the second runs undisturbed beside it as
      // the neighbour. The one client data pointer serves both the receive and the completion
      // procedure.
      ASSERT_TRUE(Skiff_SendRequestEx(r, 0, nullptr, i == 0 ? AbortAtSecondOffer : nullptr, Record,
                                      static_cast<Result *>(&results[i])));
   }
   ASSERT_TRUE(host.RunUntil([&] { return results[0].calls + results[1].calls == 2; }, 30000));
   host.RunFor(50); // a second completion would come now
   EXPECT_EQ(results[0].calls, 1);
   EXPECT_EQ(results[0].errorCode, SKIFF_ERROR_ABORTED);
   EXPECT_LT(results[0].contentSize, expected.size());
   EXPECT_EQ(results[1].calls, 1);
   EXPECT_EQ(results[1].errorCode, SKIFF_ERROR_NONE) << results[1].detail;
   EXPECT_EQ(results[1].httpVersion, SKIFF_HTTP_VERSION_2);
   EXPECT_TRUE(results[1].content == expected);
   uint32_t connections = 0;
   for (SkiffRequest *r : requests) {
      SkiffTransferTiming t;
      ASSERT_TRUE(Skiff_GetTransferTiming(r, &t, sizeof t));
      connections += t.newConnections;
      Skiff_FreeRequest(r);
   }
   EXPECT_EQ(connections, 1u) << "the two streams did not share a connection";
}

// Sends `count` requests at once with multiplex wait, runs them all and
// returns how many connections they opened.
uint32_t RunMultiplexed(UvHost &host, const std::string &url, int count)
{
   std::vector<Result> results(count);
   std::vector<SkiffRequest *> requests;
   for (int i = 0; i < count; i++) {
      SkiffRequest *r = GetTls(url);
      Skiff_SetMultiplexWait(r, true);
      requests.push_back(r);
      EXPECT_TRUE(Skiff_SendRequest(r, Record, &results[i]));
   }
   int done = 0;
   EXPECT_TRUE(host.RunUntil(
      [&] {
         // Summed anew on each turn. Because the test is for equality, a request completing twice
         // can push the sum past `count` and make the wait fail.
         done = 0;
         for (const auto &res : results) done += res.calls;
         return done == count;
      },
      60000))
      << done << " of " << count;
   uint32_t connections = 0;
   int failed = 0;
   for (int i = 0; i < count; i++) {
      // Failures are counted, not reported one by one, so a broken run of 1000 requests gives one
      // message and not thousands.
      failed += results[i].errorCode != SKIFF_ERROR_NONE ||
                results[i].httpVersion != SKIFF_HTTP_VERSION_2 ||
                results[i].content != "Hello from nginx\n";
      SkiffTransferTiming t;
      EXPECT_TRUE(Skiff_GetTransferTiming(requests[i], &t, sizeof t));
      connections += t.newConnections;
      Skiff_FreeRequest(requests[i]);
   }
   EXPECT_EQ(failed, 0) << "first: " << results[0].detail;
   return connections;
}

TEST_F(Http2Test, ThousandInFlightToOneHostShareAFewConnections)
{
   UvHost host;
   // Fewer than the server's 100 streams per connection: at most one
   // connection (none when one is left from an earlier test).
   EXPECT_LE(RunMultiplexed(host, front->tlsUrl("/hello.txt?a"), 50), 1u);
   // More: the cap bounds the connections the rest would open; they may
   // also ride on the connection the first batch left.
   ASSERT_TRUE(Skiff_SetMaxHostConnections(8));
   // At 100 streams each, 1000 requests would need 10 connections. The cap of 8 carries 800 at a
   // time, and the remaining 200 have to wait for streams to end.
   uint32_t connections = RunMultiplexed(host, front->tlsUrl("/hello.txt?b"), 1000);
   // Puts the number into googletest's report, so it can be followed even while the test passes.
   RecordProperty("connections", static_cast<int>(connections));
   EXPECT_LE(connections, 8u);
}

// Skiff_SetMaxHostConnections called inside libcurl, and five requests
// sent from the same receive procedure.
struct CapRun {
   // One record for the whole run, passed as client data to both procedures of the slow request:
   // CapFromInside fills in the burst, and CapSlowDone the slow result.
   bool tls = false;
   std::string smallUrl;
   // The receive procedure is called again for later data, and this lets it act the first time
   // only.
   bool acted = false;
   bool accepted = false;
   Result slow;
   std::vector<SkiffRequest *> burst;
   // A plain array, so the addresses given to Record stay valid while `burst` grows.
   Result done[5];
};

bool SKIFF_CALL CapFromInside(SkiffRequest *, uint32_t, const void *, uint64_t, uint64_t, uint64_t,
                              void *clientData)
{
   auto &run = *static_cast<CapRun *>(clientData);
   if (!run.acted) {
      run.acted = true;
      // The cap is set before the five sends, so it has to govern requests that are started from
      // this same call.
      run.accepted = Skiff_SetMaxHostConnections(1);
      for (Result &r : run.done) {
         run.burst.push_back(run.tls ? GetTls(run.smallUrl) : Get(run.smallUrl));
         EXPECT_TRUE(Skiff_SendRequest(run.burst.back(), Record, &r));
      }
   }
   return true;
}

// Record expects a Result, but the client data here is a CapRun, so this passes on the address of
// its `slow` member.
void SKIFF_CALL CapSlowDone(SkiffRequest *request, SkiffResponse *response, void *clientData)
{
   Record(request, response, &static_cast<CapRun *>(clientData)->slow);
}

// libcurl refuses its multi options inside its callbacks: the cap is
// accepted there all the same, and it holds for the requests sent from
// that procedure.  Over HTTP/1.1 they wait for the one connection the cap
// allows (the slow request's); over HTTP/2 they share it.
TEST_F(Http2Test, HostConnectionCapSetInsideLibcurlHolds)
{
   struct Case {
      const char *name;
      std::string slow, small;
      bool tls;
      SkiffHttpVersion version;
   } cases[] = {
      {"HTTP/1.1", nginx->url("/slow/big.bin?rate=4000000"), nginx->url("/hello.txt"), false,
       SKIFF_HTTP_VERSION_1_1},
      {"HTTP/2", front->tlsUrl("/slow/big.bin?rate=4000000"), front->tlsUrl("/hello.txt"), true,
       SKIFF_HTTP_VERSION_2},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // A new host for each case, so that neither the cap of 1 nor an open connection is carried
      // into the next.
      UvHost host;
      LogCapture log;
      CapRun run;
      run.tls = c.tls;
      run.smallUrl = c.small;
      SkiffRequest *slow = c.tls ? GetTls(c.slow) : Get(c.slow);
      ASSERT_TRUE(Skiff_SendRequestEx(slow, 0, nullptr, CapFromInside, CapSlowDone, &run));
      ASSERT_TRUE(host.RunUntil(
         [&] {
            int done = run.slow.calls;
            for (const Result &r : run.done) {
               done += r.calls;
            }
            return done == 6;
         },
         20000));
      EXPECT_TRUE(run.accepted);
      EXPECT_FALSE(log.Contains("curl_multi_setopt failed")) << log.All();
      EXPECT_EQ(run.slow.errorCode, SKIFF_ERROR_NONE);
      EXPECT_EQ(run.slow.httpVersion, c.version);
      uint32_t connections = 0;
      SkiffTransferTiming t;
      ASSERT_TRUE(Skiff_GetTransferTiming(slow, &t, sizeof t));
      connections += t.newConnections;
      ASSERT_EQ(run.burst.size(), 5u);
      for (size_t i = 0; i < run.burst.size(); i++) {
         EXPECT_EQ(run.done[i].calls, 1);
         EXPECT_EQ(run.done[i].errorCode, SKIFF_ERROR_NONE);
         EXPECT_EQ(run.done[i].content, "Hello from nginx\n");
         ASSERT_TRUE(Skiff_GetTransferTiming(run.burst[i], &t, sizeof t));
         connections += t.newConnections;
         Skiff_FreeRequest(run.burst[i]);
      }
      // The sum covers all six: the slow request opens the one connection, and each of the five
      // must report 0.
      EXPECT_LE(connections, 1u) << "connections to the one host";
      Skiff_FreeRequest(slow);
   }
}

// Sends `count` requests at once, made by `create`, runs them all, checks
// every answer (and its HTTP version, unless 0), and returns how many
// connections they opened.
uint32_t RunBurst(UvHost &host, const std::function<SkiffRequest *()> &create, int count,
                  const std::string &expected, SkiffHttpVersion version = 0)
{
   std::vector<Result> results(count);
   std::vector<SkiffRequest *> requests;
   for (int i = 0; i < count; i++) {
      requests.push_back(create());
      EXPECT_TRUE(Skiff_SendRequest(requests.back(), Record, &results[i]));
   }
   int done = 0;
   EXPECT_TRUE(host.RunUntil(
      [&] {
         done = 0;
         for (const auto &res : results) done += res.calls;
         return done == count;
      },
      60000))
      << done << " of " << count;
   uint32_t connections = 0;
   int failed = 0;
   for (int i = 0; i < count; i++) {
      // A request counts once as failed, whichever of the conditions it misses. The detail shown
      // in the message below is that of the first request only.
      failed += results[i].errorCode != SKIFF_ERROR_NONE || results[i].responseCode != 200 ||
                results[i].content != expected ||
                (version != 0 && results[i].httpVersion != version);
      SkiffTransferTiming t;
      EXPECT_TRUE(Skiff_GetTransferTiming(requests[i], &t, sizeof t));
      connections += t.newConnections;
      Skiff_FreeRequest(requests[i]);
   }
   EXPECT_EQ(failed, 0) << "first: " << results[0].detail;
   return connections;
}

// HTTP/2 without TLS (prior knowledge): many in flight at once, and one
// after another, every one answered, whatever libcurl can share.
TEST_F(Http2Test, H2cRequestsInFlightTogetherAndInTurnAllSucceed)
{
   UvHost host;
   LogCapture log; // what the library tells about sharing such connections
   auto create = [&] {
      SkiffRequest *r = Get(front->plainUrl("/hello.txt"));
      EXPECT_TRUE(Skiff_SetHttpVersion(r, SKIFF_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
      return r;
   };
   // One after another first, each finished and freed before the next, so that a connection left
   // idle may be offered to the next request.
   for (int i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      SkiffRequest *r = create();
      Result res = RunRequest(host, r);
      EXPECT_EQ(res.errorCode, SKIFF_ERROR_NONE) << res.detail;
      EXPECT_EQ(res.httpVersion, SKIFF_HTTP_VERSION_2);
      Skiff_FreeRequest(r);
   }
   // The number of connections is ignored on purpose, as it depends on what the installed libcurl
   // can share. Only the 300 answers and their version count.
   RunBurst(host, create, 300, "Hello from nginx\n", SKIFF_HTTP_VERSION_2);
}

// With the defaults, a burst to one origin opens as few connections as the
// policy allows: the origin limit over HTTP/1.1, and over HTTP/2 about
// one per 100 streams, the first connection waited for.
TEST_F(Http2Test, ABurstToOneOriginOpensFewConnections)
{
   const int count = 400;
   struct Case {
      const char *name;
      std::string url;
      bool tls;
      SkiffHttpVersion version;
      uint32_t originLimit; // 0: the default
      // For HTTP/2 this is (400 + 99) / 100 + 1 = 5: integer division rounds 400 requests up to 4
      // connections of 100 streams, and one more is allowed for.
      uint32_t bound;
   } cases[] = {
      {"HTTP/1.1", nginx->url("/hello.txt"), false, SKIFF_HTTP_VERSION_DEFAULT, 0,
       SKIFF_DEFAULT_ORIGIN_CONNECTIONS},
      {"HTTP/1.1 over TLS", front->tlsUrl("/hello.txt"), true, SKIFF_HTTP_VERSION_1_1, 0,
       SKIFF_DEFAULT_ORIGIN_CONNECTIONS},
      {"HTTP/1.1, a limit of 2", nginx->url("/hello.txt"), false, SKIFF_HTTP_VERSION_DEFAULT, 2, 2},
      {"HTTP/2", front->tlsUrl("/hello.txt"), true, SKIFF_HTTP_VERSION_DEFAULT, 0,
       (count + 99) / 100 + 1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // A fresh library: the first burst to the origin, nothing left over.
      UvHost host;
      if (c.originLimit != 0) {
         ASSERT_TRUE(Skiff_SetMaxOriginConnections(c.originLimit));
      }
      uint32_t connections = RunBurst(
         host,
         [&] {
            SkiffRequest *r = c.tls ? GetTls(c.url) : Get(c.url);
            EXPECT_TRUE(Skiff_SetHttpVersion(r, c.version));
            return r;
         },
         count, "Hello from nginx\n");
      RecordProperty(c.name, static_cast<int>(connections));
      EXPECT_LE(connections, c.bound);
   }
}

// The first answer from an origin over TLS tells it speaks HTTP/2: the
// requests waiting behind the first few start then, not when one of those
// ends.
TEST_F(Http2Test, AnOriginsFirstAnswerOpensItToMoreStreams)
{
   UvHost host;
   // Each takes some 16 s: long past the wait below.
   const int count = 3 * SKIFF_DEFAULT_ORIGIN_CONNECTIONS;
   std::vector<Result> results(count);
   std::vector<SkiffRequest *> requests;
   for (int i = 0; i < count; i++) {
      requests.push_back(GetTls(front->tlsUrl("/slow/big.bin?rate=131072")));
      ASSERT_TRUE(Skiff_SendRequest(requests.back(), Record, &results[i]));
   }
   int receiving = 0;
   EXPECT_TRUE(host.RunUntil(
      [&] {
         receiving = 0;
         for (SkiffRequest *r : requests) {
            SkiffRequestState state = SKIFF_STATE_IDLE;
            // Adds 1 only if the state could be read and is "receiving". The wait succeeds when
            // all of them are receiving at the same moment, which requests started one by one at
            // the end of others could not reach within 10 s.
            receiving += Skiff_GetState(r, &state) && state == SKIFF_STATE_RECEIVING;
         }
         return receiving == count;
      },
      10000))
      << receiving << " of " << count << " receiving";
   uint32_t connections = 0;
   for (SkiffRequest *r : requests) {
      SkiffTransferTiming t;
      EXPECT_TRUE(Skiff_GetTransferTiming(r, &t, sizeof t));
      connections += t.newConnections;
      // Freed in mid-transfer, without waiting for the bodies to end.
      Skiff_FreeRequest(r);
   }
   EXPECT_LE(connections, 2u);
   for (const Result &res : results) {
      // Checked after the frees: no request may have completed before them, and freeing a running
      // request must not call its completion procedure either.
      EXPECT_EQ(res.calls, 0);
   }
}

// Requests waiting for their origin wait in the library's queue, where no
// inactivity limit runs: each still succeeds after waiting far longer than
// its limit.
TEST_F(FeaturesTest, RequestsWaitingForTheirOriginOutlastAShortInactivityLimit)
{
   const std::string expected = skiff_test::patternBytes(2 << 20, 7);
   UvHost host;
   // With one connection allowed over HTTP/1.1, the four requests run strictly in turn, which is
   // what makes the later ones wait.
   ASSERT_TRUE(Skiff_SetMaxOriginConnections(1));
   // About a second each at 2 MiB/s (over TLS, where nginx paces the
   // body in small steps), one after another: the last waits some 3 s.
   const int count = 4;
   const uint64_t start = NowMs();
   RunBurst(
      host,
      [&] {
         SkiffRequest *r = GetTls(nginx->tlsUrl("/slow/big.bin?rate=2097152"));
         // Sets the limit for each of the three active states, so that no phase of a started
         // transfer goes without one and only the time in the queue is left out.
         for (uint32_t kind : {SKIFF_STATE_SENDING, SKIFF_STATE_WAITING, SKIFF_STATE_RECEIVING}) {
            Skiff_SetInactivityTimeout(r, kind, 2);
         }
         return r;
      },
      count, expected);
   // They did run one after another, so the later ones waited.
   EXPECT_GE(NowMs() - start, 2500u);
}

} // namespace
