#include <gtest/gtest.h>

#include <memory>

#include "curl_fetch.h"
#include "fixtures.h"

namespace skiff_test {
namespace {

// 3145745 bytes. The 17 extra bytes keep the size from being a multiple of a usual buffer size, so
// a lost last piece would show in both length and hash.
constexpr std::uint64_t kBigSize = 3 * 1024 * 1024 + 17;

class NginxStandard : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      // Started once for the suite, not once per test. GoogleTest creates a new fixture object for
      // each test, so the pointer has to be static for them to share it.
      server = std::make_unique<Nginx>(NginxConfig()
                                          .standardLocations()
                                          .patternFile("big.bin", kBigSize, 5)
                                          .patternFile("slow.bin", 60000)
                                          .file("sub/dir/page.html", "<p>hi</p>\n"));
   }
   // Stops nginx when the suite ends, not later during static destruction.
   static void TearDownTestSuite() { server.reset(); }
   static inline std::unique_ptr<Nginx> server;
};

TEST_F(NginxStandard, ServesFilesByteForByte)
{
   FetchResult big = fetch(server->url("/big.bin"));
   ASSERT_EQ(big.code, CURLE_OK) << big.error;
   EXPECT_EQ(big.status, 200);
   EXPECT_EQ(big.body.size(), kBigSize);
   // Comparing digests keeps a mismatch readable; comparing the strings would print megabytes of
   // binary.
   EXPECT_EQ(sha256Hex(big.body), sha256Hex(patternBytes(kBigSize, 5)));

   FetchResult page = fetch(server->url("/sub/dir/page.html"));
   EXPECT_EQ(page.body, "<p>hi</p>\n");
   EXPECT_EQ(page.header("Content-Type"), "text/html");

   // Files written while it runs are served at once.
   std::string digest = server->writePatternFile("late/new.bin", 1000, 9);
   FetchResult late = fetch(server->url("/late/new.bin"));
   EXPECT_EQ(late.status, 200);
   // The digest was returned by the write itself, so this compares what went to disk with what the
   // client received.
   EXPECT_EQ(sha256Hex(late.body), digest);
}

TEST_F(NginxStandard, ByteRanges)
{
   FetchResult part = fetch(server->url("/big.bin"), [] {
      FetchOptions o;
      // Both ends of an HTTP range are included, so 1000-1099 is 100 bytes; the check below
      // computes 100 pattern bytes from offset 1000.
      o.range = "1000-1099";
      return o;
   }());
   ASSERT_EQ(part.code, CURLE_OK) << part.error;
   EXPECT_EQ(part.status, 206);
   EXPECT_EQ(part.body, patternBytes(100, 5, 1000));
   EXPECT_EQ(part.header("Content-Range"), "bytes 1000-1099/" + std::to_string(kBigSize));

   FetchOptions beyond;
   // Starts 10 bytes past the end, where no byte can be served. HTTP answers that with 416, not
   // with an empty 206.
   beyond.range = std::to_string(kBigSize + 10) + "-";
   EXPECT_EQ(fetch(server->url("/big.bin"), beyond).status, 416);
}

TEST_F(NginxStandard, Redirects)
{
   for (int code : {301, 302, 303, 307, 308}) {
      SCOPED_TRACE(code);
      std::string path = "/redirect/" + std::to_string(code);
      // Without `follow` the redirect itself is the result, so its status and Location can be
      // checked before the second fetch takes the hop.
      FetchResult once = fetch(server->url(path));
      EXPECT_EQ(once.status, code);
      EXPECT_EQ(once.header("Location"), server->url("/hello.txt"));

      FetchOptions follow;
      follow.follow = true;
      FetchResult followed = fetch(server->url(path), follow);
      EXPECT_EQ(followed.status, 200);
      EXPECT_EQ(followed.body, "Hello from nginx\n");
      EXPECT_EQ(followed.redirects, 1);
   }

   // ?to= picks the target; 307 keeps the method and the body.
   FetchOptions post;
   post.follow = true;
   post.hasBody = true;
   post.body = "payload-307";
   FetchResult kept = fetch(server->url("/redirect/307?to=/echo"), post);
   EXPECT_EQ(kept.status, 200);
   // /echo returns the request body, so getting the payload back proves that curl sent it again
   // after the redirect.
   EXPECT_EQ(kept.body, "payload-307");

   FetchOptions follow;
   follow.follow = true;
   FetchResult chain = fetch(server->url("/chain/5"), follow);
   EXPECT_EQ(chain.status, 200);
   EXPECT_EQ(chain.redirects, 5);

   // /loop does not end by itself, so curl's limit has to end it: seven redirects are followed,
   // the next one is an error, and the count stays at 7.
   follow.maxRedirects = 7;
   FetchResult loop = fetch(server->url("/loop"), follow);
   EXPECT_EQ(loop.code, CURLE_TOO_MANY_REDIRECTS);
   EXPECT_EQ(loop.redirects, 7);
}

TEST_F(NginxStandard, BasicAuth)
{
   FetchResult none = fetch(server->url("/auth/"));
   EXPECT_EQ(none.status, 401);
   EXPECT_EQ(none.header("WWW-Authenticate"), "Basic realm=\"skiff test\"");

   FetchOptions wrong;
   wrong.userPassword = "skiff:wrong";
   EXPECT_EQ(fetch(server->url("/auth/"), wrong).status, 401);

   FetchOptions right;
   right.userPassword = "skiff:secret";
   // A path below /auth/ is covered by the same protection, and the body names the user that nginx
   // accepted.
   FetchResult ok = fetch(server->url("/auth/x"), right);
   EXPECT_EQ(ok.status, 200);
   EXPECT_EQ(ok.body, "authenticated as skiff");
}

TEST_F(NginxStandard, SlowBodiesAndStalls)
{
   // 60000 bytes at 20000 bytes/s cannot arrive in less than about 2 s.
   FetchResult slow = fetch(server->url("/slow/slow.bin?rate=20000"));
   ASSERT_EQ(slow.code, CURLE_OK) << slow.error;
   EXPECT_EQ(slow.body, patternBytes(60000));
   // 60000 / 20000 is 3 s at the nominal rate. Half of that leaves room for a first burst, yet is
   // far more than an unthrottled transfer on loopback needs.
   EXPECT_GE(slow.seconds, 1.5);

   FetchOptions shortWait;
   // The stalled answers do not complete, so this client-side limit is what ends both of the next
   // two fetches.
   shortWait.timeoutMs = 500;
   FetchResult noHeaders = fetch(server->url("/stall/headers"), shortWait);
   EXPECT_EQ(noHeaders.code, CURLE_OPERATION_TIMEDOUT);
   // Status 0 means that no status line arrived. That tells this stall from the one in the body,
   // where the 200 and the first bytes are already recorded when the timeout strikes.
   EXPECT_EQ(noHeaders.status, 0);
   EXPECT_TRUE(noHeaders.headers.empty());

   FetchResult partial = fetch(server->url("/stall/body"), shortWait);
   EXPECT_EQ(partial.code, CURLE_OPERATION_TIMEDOUT);
   EXPECT_EQ(partial.status, 200);
   EXPECT_EQ(partial.body, "partial\n");

   FetchResult delayed = fetch(server->url("/delay?s=1"));
   EXPECT_EQ(delayed.body, "done");
   EXPECT_GE(delayed.seconds, 0.9);
}

TEST_F(NginxStandard, EchoAndSinkReadWholeBodies)
{
   FetchOptions post;
   post.hasBody = true;
   // More than 2 MiB does not pass in a single read, so the echo has to put the body together from
   // many pieces.
   post.body = patternBytes(2 * 1024 * 1024 + 3, 11);
   FetchResult echoed = fetch(server->url("/echo"), post);
   ASSERT_EQ(echoed.code, CURLE_OK) << echoed.error;
   EXPECT_EQ(echoed.body.size(), post.body.size());
   // Uses == inside EXPECT_TRUE, because EXPECT_EQ would print both large strings on a mismatch.
   EXPECT_TRUE(echoed.body == post.body);

   // The same 24 MiB goes out once with a Content-Length and once in chunks, as the server finds
   // the end of the body in a different way each time.
   for (bool chunked : {false, true}) {
      SCOPED_TRACE(chunked ? "chunked" : "with length");
      FetchOptions put;
      put.upload = true;
      put.chunked = chunked;
      put.body = patternBytes(24 * 1024 * 1024, 2);
      FetchResult sunk = fetch(server->url("/sink"), put);
      ASSERT_EQ(sunk.code, CURLE_OK) << sunk.error;
      EXPECT_EQ(sunk.status, 200);
      // Chunked uploads count their framing too.
      EXPECT_GE(sunk.uploaded, static_cast<curl_off_t>(put.body.size()));
      // "ok <request length>": the body was read before the answer.
      ASSERT_EQ(sunk.body.rfind("ok ", 0), 0u) << sunk.body;
      // substr(3) skips "ok ". The length counts the request line and headers as well as the body,
      // so only a lower bound can be checked.
      EXPECT_GE(std::stoull(sunk.body.substr(3)), put.body.size());
   }
}

TEST_F(NginxStandard, CookiesHeadersAndSmallEndpoints)
{
   // The query arguments become the cookie's name and value; the fetch after this one leaves them
   // out and gets the defaults skiff and 1.
   FetchResult set = fetch(server->url("/cookie/set?name=flavour&value=oat"));
   EXPECT_EQ(set.header("Set-Cookie"), "flavour=oat; Path=/");
   EXPECT_EQ(fetch(server->url("/cookie/set")).header("Set-Cookie"), "skiff=1; Path=/");

   FetchOptions withCookie;
   withCookie.headers = {"Cookie: a=1; b=2", "X-Probe: seen"};
   EXPECT_EQ(fetch(server->url("/cookie/echo"), withCookie).body, "a=1; b=2");
   std::string raw = fetch(server->url("/headers"), withCookie).body;
   EXPECT_EQ(raw.rfind("GET /headers HTTP/1.1\r\n", 0), 0u) << raw;
   // /headers returns the request as nginx received it. The CRLF on both sides makes this match a
   // whole header line and not part of another.
   EXPECT_NE(raw.find("\r\nX-Probe: seen\r\n"), std::string::npos) << raw;

   FetchOptions patch;
   patch.method = "PATCH";
   EXPECT_EQ(fetch(server->url("/method"), patch).body, "PATCH");

   FetchResult chunked = fetch(server->url("/chunked"));
   EXPECT_EQ(chunked.body, "chunk-1 chunk-2");
   EXPECT_EQ(chunked.header("Transfer-Encoding"), "chunked");

   FetchOptions gzip;
   gzip.acceptAnyEncoding = true;
   // curl decodes the body once it has asked for encodings, so the header is the only sign that
   // gzip was used on the wire; `body` already holds the plain text.
   FetchResult zipped = fetch(server->url("/gzip/hello.txt"), gzip);
   EXPECT_EQ(zipped.header("Content-Encoding"), "gzip");
   EXPECT_EQ(zipped.body, "Hello from nginx\n");

   EXPECT_EQ(fetch(server->url("/close")).header("Connection"), "close");

   for (int code : {200, 204, 404, 500, 503}) {
      EXPECT_EQ(fetch(server->url("/status/" + std::to_string(code))).status, code);
   }
   EXPECT_EQ(fetch(server->url("/missing")).status, 404);
}

TEST(Nginx, VerbatimConfigPlaceholdersAndIpv6)
{
   // Raw directives go in at the http and server levels, next to complete location blocks. The
   // port is not known to the test when it writes this text, so the {{port}} and {{docroot}} marks
   // have to be filled in by the fixture.
   Nginx server(NginxConfig()
                   .ipv6()
                   .httpDirectives("add_header X-Http-Level yes;")
                   .serverDirectives("location = /server-level { return 200 \"server\"; }")
                   .location("location = /where {\n"
                             "  return 200 \"{{port}} {{docroot}}\";\n"
                             "}")
                   .location("location /files/ { alias {{docroot}}/; }")
                   .file("f.txt", "alias works"));
   FetchResult where = fetch(server.url("/where"));
   EXPECT_EQ(where.body, std::to_string(server.port()) + " " + server.docRoot());
   // Arrives by inheritance: nginx passes add_header down only to levels that have no add_header
   // of their own.
   EXPECT_EQ(where.header("X-Http-Level"), "yes");
   EXPECT_EQ(fetch(server.url("/server-level")).body, "server");
   EXPECT_EQ(fetch(server.url("/files/f.txt")).body, "alias works");
   EXPECT_EQ(fetch("http://[::1]:" + std::to_string(server.port()) + "/f.txt").body, "alias works");
   // The configuration has no tls(), so there is no TLS port to give and the call throws.
   EXPECT_THROW(server.tlsPort(), FixtureError);
}

TEST(Nginx, CustomCredentialsForAuth)
{
   Nginx server(NginxConfig().standardLocations().basicAuth("alice", "pa:ss word"));
   FetchOptions creds;
   // Basic credentials are split at the first colon: the user is alice and the password is "pa:ss
   // word", with its own colon and blank.
   creds.userPassword = "alice:pa:ss word";
   EXPECT_EQ(fetch(server.url("/auth/"), creds).body, "authenticated as alice");
   // Custom credentials replace the default pair, which must therefore be refused here.
   creds.userPassword = "skiff:secret";
   EXPECT_EQ(fetch(server.url("/auth/"), creds).status, 401);
}

TEST(Nginx, Http2OverTls)
{
   const TestCerts &certs = TestCerts::get();
   Nginx server(NginxConfig().standardLocations().tls(certs.serverCert, certs.serverKey).http2());
   FetchOptions h2;
   h2.http2 = true;
   h2.caFile = certs.caFile;
   FetchResult r = fetch(server.tlsUrl("/hello.txt"), h2);
   ASSERT_EQ(r.code, CURLE_OK) << r.error;
   // The TLS handshake settles the protocol and curl may fall back to HTTP/1.1, so a good answer
   // alone would not prove that HTTP/2 was used.
   EXPECT_EQ(r.httpVersion, static_cast<long>(CURL_HTTP_VERSION_2_0));
   EXPECT_EQ(r.body, "Hello from nginx\n");
}

TEST(Nginx, StopEndsServerAndConnections)
{
   auto server = std::make_unique<Nginx>(NginxConfig().standardLocations());
   pid_t pid = server->pid();
   int port = server->port();
   std::string dir = server->dir();
   ASSERT_TRUE(processAlive(pid));
   const int sid = sessionOf(pid);
   EXPECT_TRUE(sessionListensOn(sid, port));
   server.reset();
   EXPECT_FALSE(processAlive(pid));
   EXPECT_FALSE(sessionListensOn(sid, port));
   EXPECT_FALSE(fileExists(dir));
}

TEST(Nginx, BadConfigFailsWithTheLogInTheMessage)
{
   std::string message;
   try {
      Nginx server(NginxConfig().location("this is not nginx syntax;"));
      ADD_FAILURE() << "nginx started with a broken config";
   } catch (const FixtureError &e) {
      message = e.what();
   }
   EXPECT_NE(message.find("nginx failed to start"), std::string::npos) << message;
   // nginx marks fatal configuration errors with [emerg], so finding it shows that log text was
   // copied into the message.
   EXPECT_NE(message.find("[emerg]"), std::string::npos) << message;
   std::size_t at = message.find("log: ");
   ASSERT_NE(at, std::string::npos) << message;
   // Takes the path from behind the five characters "log: " up to the end of that line: with `at`
   // 30 and the newline at 60, 60 - 30 - 5 = 25 characters. Without a newline the count is huge
   // and substr stops at the end of the message.
   std::string log = message.substr(at + 5, message.find('\n', at) - at - 5);
   EXPECT_TRUE(fileExists(log)) << "the log named in the message is gone: " << log;
   // The directory was kept for reading; clean it here.
   std::string dir = log.substr(0, log.rfind('/'));
   // Must stay in front of the recursive delete: ASSERT leaves the test unless the path taken from
   // the message has the expected prefix.
   ASSERT_EQ(dir.rfind("/tmp/skiff-nginx-", 0), 0u) << dir;
   removeTree(dir);
}

TEST(Nginx, SharedInstanceServesStandardLocationsOverTls)
{
   const Nginx &shared = sharedNginx();
   // Both calls must give the same object and not start a second server.
   EXPECT_EQ(&shared, &sharedNginx());
   EXPECT_EQ(fetch(shared.url("/hello.txt")).body, "Hello from nginx\n");
   FetchOptions tls;
   tls.caFile = TestCerts::get().caFile;
   EXPECT_EQ(fetch(shared.tlsUrl("/hello.txt", 0, "localhost"), tls).body, "Hello from nginx\n");
}

} // namespace
} // namespace skiff_test
