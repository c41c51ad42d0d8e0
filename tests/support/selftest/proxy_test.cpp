#include <gtest/gtest.h>

#include <memory>

#include "curl_fetch.h"
#include "fixtures.h"

namespace skiff_test {
namespace {

class Proxies : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      // The origin serves both plain HTTP and TLS, since tunnels are tried with each of them.
      const TestCerts &c = TestCerts::get();
      origin =
         std::make_unique<Nginx>(NginxConfig().standardLocations().tls(c.serverCert, c.serverKey));
   }
   static void TearDownTestSuite() { origin.reset(); }
   static inline std::unique_ptr<Nginx> origin;
};

TEST_F(Proxies, TinyproxyForwardsMarksAndFilters)
{
   Tinyproxy proxy;
   FetchOptions via;
   via.proxy = proxy.url();
   FetchResult r = fetch(origin->url("/headers"), via);
   ASSERT_EQ(r.code, CURLE_OK) << r.error;
   EXPECT_EQ(r.status, 200);
   // Both the request nginx saw and the response carry the proxy's Via.
   EXPECT_NE(r.body.find("Via: 1.1 " + proxy.viaMarker()), std::string::npos) << r.body;
   EXPECT_NE(r.header("Via").find(proxy.viaMarker()), std::string::npos) << r.headers;
   EXPECT_EQ(proxy.upstreamConnections(origin->port()), 1u);

   // Without the proxy there is no Via at all.
   EXPECT_EQ(fetch(origin->url("/headers")).body.find("Via:"), std::string::npos);

   // Other hosts are refused by the proxy itself, without a lookup.
   FetchResult far = fetch("http://far-away.invalid/", via);
   // The proxy's refusal is a complete HTTP answer, so curl reports success and only the status
   // tells that the request failed.
   EXPECT_EQ(far.code, CURLE_OK) << far.error;
   EXPECT_EQ(far.status, 403);
   // The URL names no port, so a forwarded request would have gone to port 80; a count of zero
   // shows that it ended at the proxy.
   EXPECT_EQ(proxy.upstreamConnections(80), 0u);
}

TEST_F(Proxies, TinyproxyTunnelsConnect)
{
   Tinyproxy proxy;
   FetchOptions tunnel;
   tunnel.proxy = proxy.url();
   tunnel.tunnel = true;
   FetchResult plain = fetch(origin->url("/headers"), tunnel);
   ASSERT_EQ(plain.code, CURLE_OK) << plain.error;
   // connectCode is the proxy's answer to CONNECT, kept apart from the origin's own status.
   EXPECT_EQ(plain.connectCode, 200);
   // Inside a tunnel nothing is rewritten: no Via; the log shows the hop.
   EXPECT_EQ(plain.body.find("Via:"), std::string::npos) << plain.body;
   EXPECT_EQ(proxy.upstreamConnections(origin->port()), 1u);

   // Inside the tunnel the TLS handshake runs between curl and the origin, so it is the origin's
   // certificate that has to be verified with the test CA.
   tunnel.caFile = TestCerts::get().caFile;
   FetchResult tls = fetch(origin->tlsUrl("/hello.txt", 0, "localhost"), tunnel);
   ASSERT_EQ(tls.code, CURLE_OK) << tls.error;
   EXPECT_EQ(tls.body, "Hello from nginx\n");
   EXPECT_EQ(proxy.upstreamConnections(origin->tlsPort()), 1u);
}

TEST_F(Proxies, TinyproxyConnectPortsAndAuth)
{
   TinyproxyOptions options;
   options.user = "puser";
   options.password = "ppass";
   // Listing only the TLS port leaves the origin's plain port as the forbidden destination tried
   // further down.
   options.connectPorts = {origin->tlsPort()};
   Tinyproxy proxy(options);

   FetchOptions none;
   none.proxy = proxy.url();
   FetchResult denied = fetch(origin->url("/hello.txt"), none);
   EXPECT_EQ(denied.status, 407);
   EXPECT_EQ(denied.header("Proxy-Authenticate"), "Basic realm=\"Tinyproxy\"");

   // The option sets build on one another: `creds` adds the login, `tunnel` adds CONNECT and the
   // CA, and `tunnelNoCreds` takes the login away again.
   FetchOptions creds = none;
   creds.proxyUserPassword = "puser:ppass";
   EXPECT_EQ(fetch(origin->url("/hello.txt"), creds).body, "Hello from nginx\n");

   FetchOptions tunnel = creds;
   tunnel.tunnel = true;
   tunnel.caFile = TestCerts::get().caFile;
   EXPECT_EQ(fetch(origin->tlsUrl("/hello.txt"), tunnel).code, CURLE_OK);
   // A port that is not listed cannot be tunnelled to.
   FetchResult other = fetch(origin->url("/hello.txt"), tunnel);
   // A refused CONNECT leaves curl with no connection to the origin. Unlike a refused plain
   // request this is a transfer error, and the proxy's code is found in connectCode.
   EXPECT_NE(other.code, CURLE_OK);
   EXPECT_EQ(other.connectCode, 403);

   FetchOptions tunnelNoCreds = tunnel;
   tunnelNoCreds.proxyUserPassword.clear();
   FetchResult refused = fetch(origin->tlsUrl("/hello.txt"), tunnelNoCreds);
   EXPECT_NE(refused.code, CURLE_OK);
   EXPECT_EQ(refused.connectCode, 407);

   EXPECT_THROW(Tinyproxy(TinyproxyOptions{"only-user", "", true, {}, "x"}), FixtureError);
}

TEST_F(Proxies, DanteSocks4AndSocks5)
{
   Socks4Proxy socks;
   EXPECT_EQ(socks.url(), "socks4://127.0.0.1:" + std::to_string(socks.port()));
   // The same proxy object is reached under both schemes, so one running Dante has to serve SOCKS4
   // and SOCKS5 clients.
   for (const std::string &proxy : {socks.url(), socks.socks5Url()}) {
      SCOPED_TRACE(proxy);
      FetchOptions via;
      via.proxy = proxy;
      FetchResult r = fetch(origin->url("/hello.txt"), via);
      ASSERT_EQ(r.code, CURLE_OK) << r.error;
      EXPECT_EQ(r.body, "Hello from nginx\n");
   }
   // The page looks the same with or without a proxy; the "pass" entry in Dante's log shows that
   // the traffic went through it.
   EXPECT_NE(socks.log().find("pass"), std::string::npos) << socks.log();
}

TEST_F(Proxies, DanteRefusesDestinationsOutsideItsRule)
{
   // Loopback has all of 127/8: a server on 127.0.0.2 is a second "host".
   ScriptedServerOptions elsewhere;
   elsewhere.host = "127.0.0.2";
   ScriptedServer target(Script().readRequest().respond(200, "reached"), elsewhere);

   SocksOptions narrow;
   narrow.allowedDestinations = "127.0.0.1/32";
   Socks4Proxy strict(narrow);
   FetchOptions via;
   via.proxy = strict.url();
   FetchResult refused = fetch(target.url("/"), via);
   EXPECT_EQ(refused.code, CURLE_PROXY) << refused.error;
   // 91 is the SOCKS4 reply code for a rejected request, which curl quotes in its error text.
   EXPECT_NE(refused.error.find("(91)"), std::string::npos) << refused.error;
   // No connection got as far as the target, so it was the proxy that refused and not the server.
   EXPECT_EQ(target.acceptedCount(), 0u);
   EXPECT_EQ(fetch(origin->url("/hello.txt"), via).code, CURLE_OK);

   // The counter-check: the same target answers through a proxy with default options, so the
   // narrow rule caused the refusal.
   Socks4Proxy open;
   via.proxy = open.url();
   FetchResult reached = fetch(target.url("/"), via);
   EXPECT_EQ(reached.code, CURLE_OK) << reached.error;
   EXPECT_EQ(reached.body, "reached");
   EXPECT_EQ(target.acceptedCount(), 1u);
}

TEST_F(Proxies, StoppedProxiesLeaveNothing)
{
   auto http = std::make_unique<Tinyproxy>();
   auto socks = std::make_unique<Socks4Proxy>();
   pid_t pids[] = {http->pid(), socks->pid()};
   int ports[] = {http->port(), socks->port()};
   for (pid_t p : pids) EXPECT_TRUE(processAlive(p));
   const int sessions[] = {sessionOf(pids[0]), sessionOf(pids[1])};
   for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(sessionListensOn(sessions[i], ports[i]));
   http.reset();
   socks.reset();
   for (pid_t p : pids) EXPECT_FALSE(processAlive(p));
   for (size_t i = 0; i < 2; ++i) EXPECT_FALSE(sessionListensOn(sessions[i], ports[i]));
}

} // namespace
} // namespace skiff_test
