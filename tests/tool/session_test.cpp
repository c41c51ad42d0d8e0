// What carries across transfers and runs or changes the way to the
// server: cookie files, proxies, credentials and TLS trust.
#include <gtest/gtest.h>

#include <memory>

#include "fixtures.h"
#include "tool_helpers.h"

using namespace skiff_test;
using namespace skiff_tool_test;

namespace {

// The tests share one nginx, started before the first of them, while the scratch directory is a
// plain member and therefore new for each test. Files and cookie jars cannot leak from one test to
// another, but connection counts at the server or a proxy can only be compared as differences.
class Session : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      const TestCerts &certs = TestCerts::get();
      // The order of the two tls() calls matters: tlsUrl picks a listener by index, 0 for the
      // ordinary certificate and 1 for the revoked one.
      server = std::make_unique<Nginx>(NginxConfig()
                                          .standardLocations()
                                          .tls(certs.serverCert, certs.serverKey)
                                          .tls(certs.revokedCert, certs.revokedKey));
   }
   // Destroys the server when the suite ends rather than during static destruction at program
   // exit.
   static void TearDownTestSuite() { server.reset(); }

   static inline std::unique_ptr<Nginx> server;
   ScratchDir dir{"skiff-tool"};
};

// Three runs on one jar: the first stores a cookie, the second sends it back, and the third reads
// the jar without being allowed to change it.
TEST_F(Session, CookieFileCarriesCookiesAcrossRuns)
{
   std::string jar = dir.file("jar.txt");
   SkiffRun set = runSkiff({"-q", "-c", jar, server->url("/cookie/set?name=flavour&value=oat")});
   ASSERT_EQ(set.exitCode, 0) << set.output;
   // Name and value are neighbouring tab-separated fields in the Netscape cookie file format.
   EXPECT_NE(readFile(jar).find("flavour\toat"), std::string::npos) << readFile(jar);

   // With -c the jar is read as well as written, since no -b is given here and the cookie is sent
   // all the same.
   SkiffRun echo = runSkiff({"-q", "-c", jar, server->url("/cookie/echo")});
   EXPECT_EQ(echo.exitCode, 0);
   EXPECT_EQ(echo.output, "flavour=oat");

   // -b reads the file and leaves it as it is.
   std::string before = readFile(jar);
   // The first URL makes the server set another cookie, which gives the run something it could
   // wrongly save. The two -o options pair with the two URLs in order.
   SkiffRun readOnly =
      runSkiff({"-q", "-b", jar, "-o", dir.file("out1"), "-o", dir.file("out2"),
                server->url("/cookie/set?name=extra&value=1"), server->url("/cookie/echo")});
   EXPECT_EQ(readOnly.exitCode, 0) << readOnly.output;
   EXPECT_EQ(readFile(jar), before);
   // Searched for rather than compared whole, which leaves room for the cookie set by the other
   // transfer.
   EXPECT_NE(readFile(dir.file("out2")).find("flavour=oat"), std::string::npos);
}

TEST_F(Session, CookieFileIsWrittenAsEachTransferEnds)
{
   // One at a time: the second request starts after the first was freed,
   // which wrote the cookie it got.
   std::string jar = dir.file("jar.txt");
   SkiffRun run =
      runSkiff({"--parallel-max", "1", "-c", jar, "-o", dir.file("set"), "-o", dir.file("echo"),
                server->url("/cookie/set?name=step&value=one"), server->url("/cookie/echo")});
   ASSERT_EQ(run.exitCode, 0) << run.output;
   EXPECT_EQ(readFile(dir.file("echo")), "step=one");
}

// The marker in the output tells whether the proxy handled the request. The runs without it matter
// as much: they show that the marker does not come from the server itself.
TEST_F(Session, RequestsGoThroughTheChosenProxy)
{
   Tinyproxy proxy;
   std::string host = "127.0.0.1:" + std::to_string(proxy.port());
   struct Case {
      const char *name;
      std::vector<std::string> args;
      std::vector<std::string> env;
   } cases[] = {
      {"-x", {"-x", host}, {}},
      {"-x http://", {"-x", proxy.url()}, {}},
      {"NORVALE_HTTPSPROXY", {}, {"NORVALE_HTTPSPROXY=" + host}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> args = c.args;
      args.insert(args.begin(), "-q");
      args.push_back(server->url("/headers"));
      SkiffRun run = runSkiff(args, std::chrono::seconds(30), c.env);
      EXPECT_EQ(run.exitCode, 0) << run.output;
      EXPECT_NE(run.output.find(proxy.viaMarker()), std::string::npos) << run.output;
   }
   // --no-proxy leaves the environment's proxy aside.
   SkiffRun direct = runSkiff({"-q", "--no-proxy", server->url("/headers")},
                              std::chrono::seconds(30), {"NORVALE_HTTPSPROXY=" + host});
   EXPECT_EQ(direct.exitCode, 0) << direct.output;
   EXPECT_EQ(direct.output.find(proxy.viaMarker()), std::string::npos) << direct.output;

   // A tunnel: the proxy connects to the server, adds nothing inside.
   size_t before = proxy.upstreamConnections(server->port());
   SkiffRun tunnel = runSkiff({"-q", "-x", host, "--proxytunnel", server->url("/headers")});
   EXPECT_EQ(tunnel.exitCode, 0) << tunnel.output;
   EXPECT_EQ(tunnel.output.find(proxy.viaMarker()), std::string::npos) << tunnel.output;
   // The missing marker alone would also fit a direct connection. One more connection from the
   // proxy to the server's port proves that the tunnel was used.
   EXPECT_EQ(proxy.upstreamConnections(server->port()), before + 1);
}

TEST_F(Session, ProxyCredentialsAreSent)
{
   TinyproxyOptions options;
   options.user = "porter";
   options.password = "gate";
   Tinyproxy proxy(options);
   std::string host = "127.0.0.1:" + std::to_string(proxy.port());
   // Run without -q, so that the message with the status is there to look for.
   SkiffRun without = runSkiff({"-x", host, server->url("/hello.txt")});
   EXPECT_EQ(without.exitCode, 1) << without.output;
   EXPECT_NE(without.output.find("HTTP 407"), std::string::npos) << without.output;
   SkiffRun with =
      runSkiff({"-q", "-x", host, "--proxy-user", "porter:gate", server->url("/hello.txt")});
   EXPECT_EQ(with.exitCode, 0) << with.output;
   // With -q the output is the body alone, so it can be compared whole.
   EXPECT_EQ(with.output, "Hello from nginx\n");
}

TEST_F(Session, SocksProxiesCarryTheRequest)
{
   for (const char *option : {"--socks4", "--socks5"}) {
      SCOPED_TRACE(option);
      // A new proxy for each option, so its log cannot hold a request from the other one.
      Socks4Proxy socks;
      SkiffRun run = runSkiff(
         {"-q", option, "127.0.0.1:" + std::to_string(socks.port()), server->url("/hello.txt")});
      EXPECT_EQ(run.exitCode, 0) << run.output;
      EXPECT_EQ(run.output, "Hello from nginx\n");
      // The body would be the same over a direct connection, so the log has to show the proxy's
      // part. It writes the target as address, dot, port, for example 127.0.0.1.8080.
      EXPECT_NE(socks.log().find("127.0.0.1." + std::to_string(server->port())), std::string::npos)
         << socks.log();
   }
}

// Wrong and missing credentials both end as an HTTP error with exit code 1. The --anyauth case
// lets libcurl pick the scheme from what the server offers instead of sending Basic at once.
TEST_F(Session, ServerCredentials)
{
   struct Case {
      std::vector<std::string> args;
      int code;
   } cases[] = {
      {{"-u", "skiff:secret"}, 0},
      {{"-u", "skiff:secret", "--anyauth"}, 0},
      {{"-u", "skiff:wrong"}, 1},
      {{}, 1},
   };
   for (const Case &c : cases) {
      std::vector<std::string> args = c.args;
      args.insert(args.begin(), "-q");
      args.push_back(server->url("/auth/who"));
      SkiffRun run = runSkiff(args);
      EXPECT_EQ(run.exitCode, c.code) << describeCommand(args) << "\n" << run.output;
      if (c.code == 0) {
         EXPECT_EQ(run.output, "authenticated as skiff");
      }
   }
}

// The header's name must appear while its value must not: finding "Authorization: " shows that the
// credentials were sent and traced, so the missing base64 text means masking and not a lost
// header.
TEST_F(Session, VerboseTracesTheExchangeWithCredentialsMasked)
{
   SkiffRun run =
      runSkiff({"-v", "-u", "skiff:secret", "-o", dir.file("out"), server->url("/auth/who")});
   EXPECT_EQ(run.exitCode, 0) << run.output;
   EXPECT_NE(run.output.find("(HEADER_OUT)"), std::string::npos) << run.output;
   EXPECT_NE(run.output.find("GET /auth/who HTTP/1.1"), std::string::npos) << run.output;
   EXPECT_NE(run.output.find("Authorization: "), std::string::npos) << run.output;
   // base64 of "skiff:secret"
   EXPECT_EQ(run.output.find("c2tpZmY6c2VjcmV0"), std::string::npos) << run.output;
   // Without -v the library says nothing of it.
   SkiffRun quiet =
      runSkiff({"-u", "skiff:secret", "-o", dir.file("out"), server->url("/auth/who")});
   EXPECT_EQ(quiet.output.find("HEADER_OUT"), std::string::npos) << quiet.output;
}

// The second run gives the same user and password without --digest and is refused, which shows
// that the option, not the credentials alone, makes the first succeed.
TEST_F(Session, DigestCredentials)
{
   const Httpbin &httpbin = sharedHttpbin();
   std::string url = httpbin.url("/digest-auth/auth/ann/pw");
   SkiffRun digest = runSkiff({"-q", "-u", "ann:pw", "--digest", url});
   EXPECT_EQ(digest.exitCode, 0) << digest.output;
   EXPECT_NE(digest.output.find("\"authenticated\":true"), std::string::npos) << digest.output;
   SkiffRun basic = runSkiff({"-q", "-u", "ann:pw", url});
   EXPECT_EQ(basic.exitCode, 1) << basic.output;
}

// Pairs each refusal with a run that differs in one thing. The good certificate fails without the
// test CA and passes with it, as a file or as a directory. The revoked one passes until a
// revocation list is given, so the last failure comes from the list and not from the certificate's
// chain.
TEST_F(Session, CertificatesAreAlwaysVerified)
{
   const TestCerts &certs = TestCerts::get();
   std::string good = server->tlsUrl("/hello.txt", 0);
   std::string revoked = server->tlsUrl("/hello.txt", 1);
   struct Case {
      std::vector<std::string> args;
      int code;
   } cases[] = {
      {{good}, 60},
      {{"--cacert", certs.caFile, good}, 0},
      {{"--capath", certs.caDir, good}, 0},
      {{"--cacert", certs.caFile, revoked}, 0},
      {{"--cacert", certs.caFile, "--crlfile", certs.crlFile, revoked}, 60},
   };
   for (const Case &c : cases) {
      std::vector<std::string> args = c.args;
      args.insert(args.begin(), "-o");
      // The path goes in at index 1, right behind the -o just inserted. begin() is called again
      // because the first insert may have moved the elements.
      args.insert(args.begin() + 1, dir.file("out"));
      SkiffRun run = runSkiff(args);
      EXPECT_EQ(run.exitCode, c.code) << describeCommand(args) << "\n" << run.output;
      if (c.code == 60) {
         EXPECT_NE(run.output.find("TLS certificate not trusted"), std::string::npos) << run.output;
      }
   }
}

} // namespace

namespace {

// A server that asks for a client certificate gets it from --cert/--key;
// files that cannot be used are a usage error before anything is sent.
TEST(ClientCertificates, AreSentWithCertAndKey)
{
   const TestCerts &certs = TestCerts::get();
   // A server of its own, since asking for client certificates would change the answers that the
   // shared one gives to the other tests.
   Nginx server(NginxConfig()
                   .standardLocations()
                   .tls(certs.serverCert, certs.serverKey)
                   .clientCertificates(certs.caFile, true));
   ScratchDir dir("skiff-tool");
   const std::string url = server.tlsUrl("/hello.txt");
   struct Case {
      std::vector<std::string> args;
      int code;
   } cases[] = {
      {{}, 1}, // nginx answers 400 without a certificate
      {{"--cert", certs.clientCert, "--key", certs.clientKey}, 0},
      {{"--cert", certs.clientCert, "--key", certs.serverKey}, 2}, // not its key
      {{"--cert", certs.clientCert}, 2},                           // no key in the file
   };
   for (const Case &c : cases) {
      // The CA is given in all cases, so that trust in the server cannot be the cause of a failure
      // and the exit code depends on the client's certificate and key.
      std::vector<std::string> args{"--cacert", certs.caFile, "-o", dir.file("out")};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.push_back(url);
      SCOPED_TRACE(describeCommand(args));
      SkiffRun run = runSkiff(args);
      EXPECT_EQ(run.exitCode, c.code) << run.output;
      if (c.code == 0) {
         EXPECT_EQ(readFile(dir.file("out")), "Hello from nginx\n");
      }
   }
}

} // namespace
