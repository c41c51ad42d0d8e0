// The safe defaults, seen from the wire: only http and https, also after a
// redirect; no header line of the caller's can smuggle another one in; TLS
// peers are verified by default; credentials stay with the host they were
// meant for.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/internal.h"
#include "fault_support.h"
#include "log_capture.h"
#include "nginx_server.h"
#include "scripted_server.h"
#include "skiff.h"
#include "support_util.h"
#include "test_certs.h"

namespace {

using skiff_fault::Outcome;
using skiff_test::Complete;
using skiff_test::LogCapture;
using skiff_test::Nginx;
using skiff_test::NginxConfig;
using skiff_test::Script;
using skiff_test::ScriptedServer;
using skiff_test::ScriptedServerOptions;
using skiff_test::TestCerts;
using skiff_test::UvHost;

// Sends r and runs the loop until its completion.
Outcome SendAndWait(UvHost &host, SkiffRequest *r, int timeoutMs = 15000)
{
   Outcome o;
   EXPECT_TRUE(Skiff_SendRequest(r, Complete, &o));
   EXPECT_TRUE(host.RunUntil([&] { return o.calls > 0; }, timeoutMs));
   return o;
}

bool Contains(const std::string &haystack, const std::string &needle)
{
   return haystack.find(needle) != std::string::npos;
}

// ---------------------------------------------------------------------
// Protocols

TEST(SecurityTest, OnlyHttpAndHttpsAreFetchedAlsoThroughRedirects)
{
   Nginx nginx(NginxConfig()
                  .location("location = /to/file { return 302 file:///etc/passwd; }")
                  .location("location = /to/ftp { return 302 ftp://127.0.0.1/; }")
                  .location("location = /to/dict { return 302 dict://127.0.0.1:11211/stat; }")
                  .location("location = /to/gopher { return 302 gopher://127.0.0.1:70/; }")
                  .location("location = /to/smtp { return 302 smtp://127.0.0.1:25/; }"));
   std::vector<std::string> urls = {"file:///etc/passwd"};
   for (const char *scheme : {"file", "ftp", "dict", "gopher", "smtp"}) {
      urls.push_back(nginx.url(std::string("/to/") + scheme));
   }
   UvHost host;
   for (const std::string &url : urls) {
      SCOPED_TRACE(url);
      Outcome o = SendAndWait(host, Skiff_CreateRequest(url.c_str(), SKIFF_METHOD_GET, nullptr,
                                                        nullptr, ""));
      EXPECT_EQ(o.calls, 1);
      EXPECT_EQ(o.errorCode, SKIFF_ERROR_UNSUPPORTED_PROTOCOL);
      EXPECT_FALSE(Contains(o.content, "root:")) << "a local file was read";
   }
}

// ---------------------------------------------------------------------
// Header injection

TEST(SecurityTest, LineBreaksInCallerTextNeverReachTheServer)
{
   ScriptedServer server(Script().readRequest().respond(200, "ok").loop());
   const std::string url = server.url("/inject");
   struct Vector {
      const char *name;
      std::string text;
   } vectors[] = {
      {"CR LF", "X-Good: 1\r\nX-Injected: crlf"},
      {"bare LF", "X-Good: 1\nX-Injected: lf"},
      {"bare CR", "X-Good: 1\rX-Injected: cr"},
      {"trailing CR LF", "X-Good: 1\r\n"},
      {"a whole second request", "X-Good: 1\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x"},
   };
   UvHost host;
   for (const Vector &v : vectors) {
      SCOPED_TRACE(v.name);
      LogCapture log;
      // The same text through every setter that takes header text.
      SkiffCookieJar *jar = Skiff_CreateCookieJar();
      SkiffRequest *r = Skiff_CreateRequest(url.c_str(), SKIFF_METHOD_GET, jar, v.text.c_str(), "");
      ASSERT_NE(r, nullptr) << "the request goes on without the header";
      EXPECT_TRUE(log.Contains("Refusing a header line that contains CR or LF"));
      EXPECT_FALSE(Skiff_AppendRequestHeader(r, v.text.c_str()));
      EXPECT_EQ(log.Count("Skiff_AppendRequestHeader: Refusing a header line"), 2u);
      Skiff_SetUserAgent(r, ("agent " + v.text).c_str());
      EXPECT_TRUE(log.Contains("Skiff_SetUserAgent: Ignoring a User-Agent that contains CR or LF"));
      Skiff_SetInitialCookie(jar, ("127.0.0.1\tFALSE\t/\tFALSE\t0\tc\t" + v.text).c_str());
      EXPECT_TRUE(log.Contains("Skiff_SetInitialCookie: Ignoring a cookie that contains CR or LF"));
      EXPECT_TRUE(Skiff_AppendRequestHeader(r, "X-Clean: yes"));

      size_t before = server.requests().size();
      Outcome o = SendAndWait(host, r);
      Skiff_FreeCookieJar(jar);
      EXPECT_EQ(o.errorCode, SKIFF_ERROR_NONE);
      EXPECT_EQ(o.content, "ok");
      ASSERT_EQ(server.requests().size(), before + 1);
      const std::string raw = server.requests().back();
      EXPECT_TRUE(Contains(raw, "GET /inject HTTP/1.1\r\n"));
      EXPECT_TRUE(Contains(raw, "\r\nX-Clean: yes\r\n"));
      EXPECT_TRUE(Contains(raw, "\r\nUser-Agent: Norvale-client\r\n"));
      EXPECT_FALSE(Contains(raw, "X-Good")) << raw;
      EXPECT_FALSE(Contains(raw, "X-Injected")) << raw;
      EXPECT_FALSE(Contains(raw, "smuggled")) << raw;
      EXPECT_FALSE(Contains(raw, "Cookie")) << raw;
   }
}

// Every setter of text that reaches the wire outside a header line, with
// every line break: refused with a log line; nothing of it is sent.  The
// server and the proxy (the same scripted server) challenge for Digest,
// the scheme that carries a user name as it is.
TEST(SecurityTest, LineBreaksInCredentialsProxiesAndUrlsNeverReachTheWire)
{
   const std::string challenge =
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n"
      "Content-Length: 0\r\n\r\n";
   ScriptedServer server(Script().readRequest().send(challenge).loop());
   const std::string proxy = "127.0.0.1:" + std::to_string(server.port());
   struct Setter {
      const char *name;
      std::function<void(SkiffRequest *, const std::string &)> apply;
      const char *logged;
      SkiffErrorCode code; // NONE: the request goes on without the text
   } setters[] = {
      {"server user, Digest",
       [](SkiffRequest *r, const std::string &t) {
          Skiff_SetRequestNameAndPassword(r, SKIFF_AUTH_DIGEST, ("us\"er" + t).c_str(), "pw");
       },
       "Skiff_SetRequestNameAndPassword: Refusing a user name that contains CR or LF",
       SKIFF_ERROR_NONE},
      {"server user, any scheme",
       [](SkiffRequest *r, const std::string &t) {
          Skiff_SetRequestNameAndPassword(r, SKIFF_AUTH_ANY, ("user" + t).c_str(), "pw");
       },
       "Refusing a user name", SKIFF_ERROR_NONE},
      {"server password",
       [](SkiffRequest *r, const std::string &t) {
          Skiff_SetRequestNameAndPassword(r, SKIFF_AUTH_ANY, "user", ("pw" + t).c_str());
       },
       "Refusing a password", SKIFF_ERROR_NONE},
      {"proxy user, Digest",
       [&](SkiffRequest *r, const std::string &t) {
          Skiff_SetProxyEx(r, proxy.c_str(), SKIFF_PROXY_HTTP, SKIFF_AUTH_DIGEST,
                           ("us\"er" + t).c_str(), "pw");
       },
       "Skiff_SetProxyEx: Refusing a proxy user name", SKIFF_ERROR_PROXY_INVALID},
      {"proxy password",
       [&](SkiffRequest *r, const std::string &t) {
          Skiff_SetProxyEx(r, proxy.c_str(), SKIFF_PROXY_HTTP, SKIFF_AUTH_ANY, "user",
                           ("pw" + t).c_str());
       },
       "Refusing a proxy password", SKIFF_ERROR_PROXY_INVALID},
      {"proxy address",
       [&](SkiffRequest *r, const std::string &t) {
          Skiff_SetProxy(r, (proxy + t).c_str(), SKIFF_PROXY_HTTP);
       },
       "Skiff_SetProxy: Refusing a proxy that contains CR or LF", SKIFF_ERROR_PROXY_INVALID},
      {"proxy from the environment",
       [&](SkiffRequest *r, const std::string &t) {
          setenv("NORVALE_HTTPSPROXY", ("http://u:p@" + proxy + t).c_str(), 1);
          SkiffSetProxyFromEnvironment(r);
          unsetenv("NORVALE_HTTPSPROXY");
       },
       "NORVALE_HTTPSPROXY cannot be parsed", SKIFF_ERROR_PROXY_INVALID},
      {"accepted encodings",
       [](SkiffRequest *r, const std::string &t) {
          Skiff_SetAcceptEncoding(r, ("gzip" + t).c_str());
       },
       "Skiff_SetAcceptEncoding: Refusing an encoding list that contains CR or LF",
       SKIFF_ERROR_NONE},
      {"method word",
       [](SkiffRequest *r, const std::string &t) {
          Skiff_SetCustomMethod(r, ("PATCH" + t).c_str());
       },
       "Skiff_SetCustomMethod: Refusing a method that is not a valid HTTP method token",
       SKIFF_ERROR_NONE},
   };
   const char *breaks[][2] = {{"CR LF", "\r\nX-Injected: yes"},
                              {"bare LF", "\nX-Injected: yes"},
                              {"bare CR", "\rX-Injected: yes"}};
   UvHost host;
   for (const Setter &setter : setters) {
      for (const auto &b : breaks) {
         SCOPED_TRACE(std::string(setter.name) + ", " + b[0]);
         LogCapture log;
         SkiffRequest *r = Skiff_CreateRequest(server.url("/cred").c_str(), SKIFF_METHOD_GET,
                                               nullptr, nullptr, "");
         setter.apply(r, b[1]);
         EXPECT_TRUE(log.Contains(setter.logged)) << log.All();
         size_t before = server.requests().size();
         Outcome o = SendAndWait(host, r);
         EXPECT_EQ(o.errorCode, setter.code);
         if (setter.code == SKIFF_ERROR_NONE) {
            // Without credentials the challenge is the answer.
            EXPECT_EQ(o.responseCode, 401);
            ASSERT_EQ(server.requests().size(), before + 1);
            EXPECT_FALSE(Contains(server.requests().back(), "Authorization"))
               << server.requests().back();
         } else {
            EXPECT_EQ(server.requests().size(), before) << "sent despite a refused proxy";
         }
      }
   }
   for (const std::string &raw : server.requests()) {
      EXPECT_FALSE(Contains(raw, "X-Injected")) << raw;
   }

   // Decoded from a URL, the same bytes are refused as well.
   LogCapture log;
   std::string url =
      "http://us%0D%0AX-Injected:%20yes@127.0.0.1:" + std::to_string(server.port()) + "/";
   size_t before = server.requests().size();
   Outcome o =
      SendAndWait(host, Skiff_CreateRequest(url.c_str(), SKIFF_METHOD_GET, nullptr, nullptr, ""));
   EXPECT_EQ(o.errorCode, SKIFF_ERROR_URL_MALFORMAT);
   EXPECT_TRUE(
      log.Contains("Refusing a URL whose user name or password contains a control character"));
   EXPECT_EQ(server.requests().size(), before);
}

// A proxy that cannot be used as given fails the request, and a proxy
// that can is used: control characters that percent-decoding brings into
// proxy credentials are refused like raw ones, in every form of the
// setting, and libcurl's own proxy variables (no_proxy and its kin) never
// send a request elsewhere.
TEST(SecurityTest, ProxiesFailClosedInEveryForm)
{
   ScriptedServer target(Script().readRequest().respond(200, "direct").loop());
   ScriptedServer proxy(Script().readRequest().respond(200, "via proxy").loop());
   const std::string at = "@127.0.0.1:" + std::to_string(proxy.port());
   const std::string plain = "127.0.0.1:" + std::to_string(proxy.port());
   struct Case {
      const char *name;
      std::string callerProxy; // Skiff_SetProxy, when not empty
      SkiffProxyType type;
      std::string env;                        // NORVALE_HTTPSPROXY, when not empty
      std::vector<std::string> curlVariables; // set while the request runs
      SkiffErrorCode code;
      const char *logged; // NULL: nothing to see
   } cases[] = {
      {"caller, CR LF decoded in the user",
       "http://pu%0d%0aX:pp" + at,
       SKIFF_PROXY_HTTP,
       "",
       {},
       SKIFF_ERROR_PROXY_INVALID,
       "Skiff_SetProxy: Refusing a proxy whose user name or password contains a control"},
      {"caller, NUL decoded in the user",
       "http://pu%00x:pp" + at,
       SKIFF_PROXY_HTTP,
       "",
       {},
       SKIFF_ERROR_PROXY_INVALID,
       "contains a control character"},
      {"caller, DEL decoded in the password, no scheme",
       "pu:p%7Fp" + at,
       SKIFF_PROXY_HTTP,
       "",
       {},
       SKIFF_ERROR_PROXY_INVALID,
       "contains a control character"},
      {"caller, socks5 URL",
       "socks5://pu%0Ax:pp" + at,
       SKIFF_PROXY_SOCKS5,
       "",
       {},
       SKIFF_ERROR_PROXY_INVALID,
       "contains a control character"},
      {"environment, NUL decoded",
       "",
       0,
       "http://pu%00x:pp" + at,
       {},
       SKIFF_ERROR_PROXY_INVALID,
       "NORVALE_HTTPSPROXY cannot be parsed"},
      {"environment, socks5 URL",
       "",
       0,
       "socks5://pu%0Dx:pp" + at,
       {},
       SKIFF_ERROR_PROXY_INVALID,
       "NORVALE_HTTPSPROXY cannot be parsed"},
      {"environment, raw control in a bare value",
       "",
       0,
       "pu\x01x:pp" + at,
       {},
       SKIFF_ERROR_PROXY_INVALID,
       "NORVALE_HTTPSPROXY cannot be parsed"},
      {"caller, harmless escapes",
       "http://pu:p%41" + at,
       SKIFF_PROXY_HTTP,
       "",
       {},
       SKIFF_ERROR_NONE,
       nullptr},
      {"caller, no_proxy names the host",
       plain,
       SKIFF_PROXY_HTTP,
       "",
       {"no_proxy", "NO_PROXY"},
       SKIFF_ERROR_NONE,
       nullptr},
      {"environment, no_proxy names the host",
       "",
       0,
       "http://" + plain,
       {"no_proxy", "NO_PROXY"},
       SKIFF_ERROR_NONE,
       nullptr},
   };
   UvHost host;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      LogCapture log;
      if (!c.env.empty()) {
         setenv("NORVALE_HTTPSPROXY", c.env.c_str(), 1);
      }
      SkiffRequest *r =
         Skiff_CreateRequest(target.url("/x").c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
      unsetenv("NORVALE_HTTPSPROXY");
      if (!c.callerProxy.empty()) {
         Skiff_SetProxy(r, c.callerProxy.c_str(), c.type);
      }
      for (const std::string &name : c.curlVariables) {
         setenv(name.c_str(), "127.0.0.1,localhost,*", 1);
      }
      const size_t proxied = proxy.requests().size(), direct = target.requests().size();
      Outcome o = SendAndWait(host, r);
      for (const std::string &name : c.curlVariables) {
         unsetenv(name.c_str());
      }
      EXPECT_EQ(o.errorCode, c.code);
      if (c.logged != nullptr) {
         EXPECT_TRUE(log.Contains(c.logged)) << log.All();
      }
      EXPECT_EQ(target.requests().size(), direct) << "went direct";
      EXPECT_EQ(proxy.requests().size(), proxied + (c.code == SKIFF_ERROR_NONE ? 1 : 0));
      if (c.code == SKIFF_ERROR_NONE) {
         EXPECT_EQ(o.content, "via proxy");
      }
   }
}

TEST(SecurityTest, DigestNamesAreQuotedAsTheSchemeRequires)
{
   ScriptedServer server(
      Script()
         .readRequest()
         .send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", "
               "nonce=\"n\"\r\nContent-Length: 0\r\n\r\n")
         .readRequest()
         .respond(200, "ok"));
   UvHost host;
   SkiffRequest *r =
      Skiff_CreateRequest(server.url("/q").c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
   Skiff_SetRequestNameAndPassword(r, SKIFF_AUTH_ANY, "us\"er\\x", "pw");
   Outcome o = SendAndWait(host, r);
   EXPECT_EQ(o.responseCode, 200);
   ASSERT_EQ(server.requests().size(), 2u);
   EXPECT_TRUE(Contains(server.requests()[1], "Authorization: Digest username=\"us\\\"er\\\\x\""))
      << server.requests()[1];
}

TEST(SecurityTest, AUrlWithALineBreakIsRefusedBeforeAnyByteIsSent)
{
   ScriptedServer server(Script().readRequest().respond(200, "ok"));
   UvHost host;
   for (const char *tail :
        {"\r\nX-Injected: yes", "\nX-Injected: yes", " HTTP/1.1\r\nX-Injected: yes"}) {
      std::string url = server.url("/x") + tail;
      Outcome o = SendAndWait(host, Skiff_CreateRequest(url.c_str(), SKIFF_METHOD_GET, nullptr,
                                                        nullptr, ""));
      EXPECT_EQ(o.errorCode, SKIFF_ERROR_URL_MALFORMAT);
   }
   host.RunFor(100);
   EXPECT_EQ(server.acceptedCount(), 0u);
}

// ---------------------------------------------------------------------
// TLS verification

class TlsVerificationTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      const TestCerts &certs = TestCerts::get();
      nginx = new Nginx(NginxConfig()
                           .file("hello.txt", "hello over tls")
                           .tls(certs.serverCert, certs.serverKey)         // 0
                           .tls(certs.wrongHostCert, certs.wrongHostKey)   // 1
                           .tls(certs.selfSignedCert, certs.selfSignedKey) // 2
                           .tls(certs.expiredCert, certs.expiredKey)       // 3
                           .tls(certs.revokedCert, certs.revokedKey));     // 4
   }
   static void TearDownTestSuite()
   {
      delete nginx;
      nginx = nullptr;
   }
   static Nginx *nginx;
};

Nginx *TlsVerificationTest::nginx = nullptr;

TEST_F(TlsVerificationTest, PeerAndHostAreCheckedByDefault)
{
   const TestCerts &certs = TestCerts::get();
   struct Case {
      const char *name;
      size_t listener;
      const char *host;
      std::string caFile;
      std::string caPath;
      std::string crlFile;
      SkiffErrorCode code;
   } cases[] = {
      // Only the system's trust store: the test CA is not in it.
      {"test CA unknown", 0, "127.0.0.1", "", "", "", SKIFF_ERROR_SSL_SECURITY},
      {"trusted by CA file", 0, "127.0.0.1", certs.caFile, "", "", SKIFF_ERROR_NONE},
      {"trusted by CA path", 0, "localhost", "", certs.caDir, "", SKIFF_ERROR_NONE},
      {"certificate for another name", 1, "127.0.0.1", certs.caFile, "", "",
       SKIFF_ERROR_SSL_SECURITY},
      {"self-signed", 2, "127.0.0.1", certs.caFile, "", "", SKIFF_ERROR_SSL_SECURITY},
      {"expired", 3, "127.0.0.1", certs.caFile, "", "", SKIFF_ERROR_SSL_SECURITY},
      {"revoked, with the CRL", 4, "127.0.0.1", certs.caFile, "", certs.crlFile,
       SKIFF_ERROR_SSL_SECURITY},
   };
   UvHost host;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string url = nginx->tlsUrl("/hello.txt", c.listener, c.host);
      SkiffRequest *r = Skiff_CreateRequestWithSSL(url.c_str(), SKIFF_METHOD_GET, nullptr, nullptr,
                                                   "", c.caFile.c_str(), c.caPath.c_str());
      if (!c.crlFile.empty()) {
         Skiff_SetSslCrlFilePath(r, c.crlFile.c_str());
      }
      Outcome o = SendAndWait(host, r);
      EXPECT_EQ(o.calls, 1);
      EXPECT_EQ(o.errorCode, c.code);
      EXPECT_EQ(o.content, c.code == SKIFF_ERROR_NONE ? "hello over tls" : "");
   }
}

// Calls of the two procedures below.
int tlsProcCalls = 0;

// libcurl's TLS engine writes session secrets where SSLKEYLOGFILE says,
// only when the caller turned that on.
TEST_F(TlsVerificationTest, TlsSecretsAreLoggedOnlyWhenAskedFor)
{
   skiff_test::ScratchDir dir;
   const std::string keys = dir.file("keys.log");
   setenv("SSLKEYLOGFILE", keys.c_str(), 1);
   for (bool enabled : {false, true}) {
      SCOPED_TRACE(enabled ? "enabled" : "default");
      Skiff_EnableTlsKeyLog(enabled);
      {
         UvHost host; // initialises libcurl's global state, and ends it
         SkiffRequest *r =
            Skiff_CreateRequestWithSSL(nginx->tlsUrl("/hello.txt").c_str(), SKIFF_METHOD_GET,
                                       nullptr, nullptr, "", TestCerts::get().caFile.c_str(), "");
         Outcome o = SendAndWait(host, r);
         EXPECT_EQ(o.content, "hello over tls");
         EXPECT_STREQ(getenv("SSLKEYLOGFILE"), keys.c_str()) << "the variable is the host's";
      }
      const std::string logged = access(keys.c_str(), F_OK) == 0 ? skiff_test::readFile(keys) : "";
      EXPECT_EQ(Contains(logged, "CLIENT_"), enabled) << logged;
   }
   Skiff_EnableTlsKeyLog(false);
   unsetenv("SSLKEYLOGFILE");
}

// A pinning procedure that accepts no certificate at all.
void SKIFF_CALL RejectEveryPeer(SkiffRequest *, void *sslContext, void *)
{
   tlsProcCalls++;
   SSL_CTX_set_verify(static_cast<SSL_CTX *>(sslContext), SSL_VERIFY_PEER,
                      [](int, X509_STORE_CTX *) { return 0; });
}

// Trusts the self-signed listener's certificate on top of the store.
void SKIFF_CALL TrustSelfSigned(SkiffRequest *, void *sslContext, void *)
{
   tlsProcCalls++;
   SSL_CTX_load_verify_locations(static_cast<SSL_CTX *>(sslContext),
                                 TestCerts::get().selfSignedCert.c_str(), nullptr);
}

TEST_F(TlsVerificationTest, ReuseNeverCarriesTrustBetweenDifferentSettings)
{
   const TestCerts &certs = TestCerts::get();
   struct Step {
      size_t listener; // 0: signed by the test CA, 2: self-signed
      bool caFile;     // the test CA as CA file
      SkiffSslCtxProc proc;
      SkiffErrorCode code;
   };
   struct Case {
      const char *name;
      Step first, second;
   } cases[] = {
      {"ordinary, then pinned",
       {0, true, nullptr, SKIFF_ERROR_NONE},
       {0, true, RejectEveryPeer, SKIFF_ERROR_SSL_SECURITY}},
      {"pinned, then ordinary",
       {0, true, RejectEveryPeer, SKIFF_ERROR_SSL_SECURITY},
       {0, true, nullptr, SKIFF_ERROR_NONE}},
      {"trusted by a procedure, then strict",
       {2, false, TrustSelfSigned, SKIFF_ERROR_NONE},
       {2, false, nullptr, SKIFF_ERROR_SSL_SECURITY}},
      {"trusted by a procedure, then strict with the CA file",
       {2, true, TrustSelfSigned, SKIFF_ERROR_NONE},
       {2, true, nullptr, SKIFF_ERROR_SSL_SECURITY}},
      {"strict, then trusted by a procedure",
       {2, false, nullptr, SKIFF_ERROR_SSL_SECURITY},
       {2, false, TrustSelfSigned, SKIFF_ERROR_NONE}},
      {"trusted by one procedure, then pinned by another",
       {2, false, TrustSelfSigned, SKIFF_ERROR_NONE},
       {2, false, RejectEveryPeer, SKIFF_ERROR_SSL_SECURITY}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // A fresh library each time: no connection, session or handle left
      // over from the case before.
      UvHost host;
      for (int i = 0; i < 2; i++) {
         const Step &step = i == 0 ? c.first : c.second;
         SCOPED_TRACE(i == 0 ? "first" : "second");
         SkiffRequest *r =
            Skiff_CreateRequestWithSSL(nginx->tlsUrl("/hello.txt", step.listener, "127.0.0.1")
                                          .c_str(),
                                       SKIFF_METHOD_GET, nullptr, nullptr, "",
                                       step.caFile ? certs.caFile.c_str() : "", "");
         Skiff_SetSslCtxProc(r, step.proc);
         Outcome o;
         // The careless caller removes the procedure in the completion, then
         // frees the request there, which may keep its handle for the next.
         o.hook = [](SkiffRequest *done, SkiffResponse *) { Skiff_SetSslCtxProc(done, nullptr); };
         tlsProcCalls = 0;
         ASSERT_TRUE(Skiff_SendRequest(r, Complete, &o));
         ASSERT_TRUE(host.RunUntil([&] { return o.calls > 0; }, 15000));
         EXPECT_EQ(o.errorCode, step.code);
         EXPECT_EQ(o.content, step.code == SKIFF_ERROR_NONE ? "hello over tls" : "");
         EXPECT_EQ(tlsProcCalls > 0, step.proc != nullptr);
         if (i == 0) {
            // Only a handle that never ran under a procedure serves the next
            // request.
            EXPECT_EQ(libraryState->numIdleHandles, step.proc == nullptr ? 1u : 0u);
         }
      }
   }
}

// Presents the test client certificate.
void SKIFF_CALL PresentClientCertificate(SkiffRequest *, void *sslContext, void *)
{
   tlsProcCalls++;
   SSL_CTX *ctx = static_cast<SSL_CTX *>(sslContext);
   SSL_CTX_use_certificate_file(ctx, TestCerts::get().clientCert.c_str(), SSL_FILETYPE_PEM);
   SSL_CTX_use_PrivateKey_file(ctx, TestCerts::get().clientKey.c_str(), SSL_FILETYPE_PEM);
}

// Two servers offering HTTP/2 and HTTP/1.1 over TLS: one with a listener
// signed by the test CA (0) and a self-signed one (1), and one that wants
// a client certificate.  /paced.bin takes seconds, so that a request to it
// holds its connection while another is sent.
class Http2TlsTest : public ::testing::Test {
protected:
   static NginxConfig Common()
   {
      NginxConfig config;
      config.file("hello.txt", "hello over tls")
         .patternFile("paced.bin", 1 << 20)
         .location("location = /paced.bin { limit_rate 64k; }")
         .http2();
      return config;
   }
   static void SetUpTestSuite()
   {
      const TestCerts &certs = TestCerts::get();
      servers = new Nginx(Common()
                             .tls(certs.serverCert, certs.serverKey)           // 0
                             .tls(certs.selfSignedCert, certs.selfSignedKey)); // 1
      clientCertServer = new Nginx(
         Common().tls(certs.serverCert, certs.serverKey).clientCertificates(certs.caFile));
   }
   static void TearDownTestSuite()
   {
      delete servers;
      delete clientCertServer;
      servers = clientCertServer = nullptr;
   }
   static Nginx *servers;
   static Nginx *clientCertServer;
};

Nginx *Http2TlsTest::servers = nullptr;
Nginx *Http2TlsTest::clientCertServer = nullptr;

// A request never rides on a connection verified under other TLS settings
// or another procedure: not on an HTTP/2 stream of a live connection, not
// on a connection left by an earlier request, in either direction.
TEST_F(Http2TlsTest, NoRequestRidesOnAConnectionVerifiedUnderOtherSettings)
{
   const TestCerts &certs = TestCerts::get();
   struct Side {
      const char *caFile; // "" for the default store
      SkiffSslCtxProc proc;
   };
   struct Case {
      const char *name;
      bool clientCertServer;
      size_t listener;
      Side first, second;
      SkiffErrorCode code; // the second request's
      int32_t status;      // the second request's, when it succeeds
   } cases[] = {
      {"trusted by a procedure, then none",
       false,
       1,
       {"", TrustSelfSigned},
       {"", nullptr},
       SKIFF_ERROR_SSL_SECURITY,
       0},
      {"trusted by a procedure, then pinned by another",
       false,
       1,
       {"", TrustSelfSigned},
       {"", RejectEveryPeer},
       SKIFF_ERROR_SSL_SECURITY,
       0},
      {"the CA file, then pinned by a procedure",
       false,
       0,
       {certs.caFile.c_str(), nullptr},
       {certs.caFile.c_str(), RejectEveryPeer},
       SKIFF_ERROR_SSL_SECURITY,
       0},
      {"the CA file, then another CA",
       false,
       0,
       {certs.caFile.c_str(), nullptr},
       {certs.selfSignedCert.c_str(), nullptr},
       SKIFF_ERROR_SSL_SECURITY,
       0},
      {"a client certificate, then none",
       true,
       0,
       {certs.caFile.c_str(), PresentClientCertificate},
       {certs.caFile.c_str(), nullptr},
       SKIFF_ERROR_NONE,
       400},
      {"the same CA file on both",
       false,
       0,
       {certs.caFile.c_str(), nullptr},
       {certs.caFile.c_str(), nullptr},
       SKIFF_ERROR_NONE,
       200},
   };
   auto create = [](const std::string &url, const Side &side, SkiffHttpVersion version) {
      SkiffRequest *r = Skiff_CreateRequestWithSSL(url.c_str(), SKIFF_METHOD_GET, nullptr, nullptr,
                                                   "", side.caFile, "");
      Skiff_SetSslCtxProc(r, side.proc);
      EXPECT_TRUE(Skiff_SetHttpVersion(r, version));
      return r;
   };
   for (const Case &c : cases) {
      for (SkiffHttpVersion version : {SKIFF_HTTP_VERSION_2, SKIFF_HTTP_VERSION_1_1}) {
         for (bool concurrent : {true, false}) {
            SCOPED_TRACE(std::string(c.name) +
                         (version == SKIFF_HTTP_VERSION_2 ? ", HTTP/2" : ", HTTP/1.1") +
                         (concurrent ? ", concurrent" : ", one after another"));
            const Nginx &server = c.clientCertServer ? *clientCertServer : *servers;
            UvHost host;
            skiff_test::Completion first, second;
            SkiffRequest *a =
               create(server.tlsUrl(concurrent ? "/paced.bin" : "/hello.txt", c.listener), c.first,
                      version);
            ASSERT_TRUE(Skiff_SendRequest(a, Complete, &first));
            if (concurrent) {
               // The first holds a verified connection while the second goes.
               SkiffRequestState state = SKIFF_STATE_IDLE;
               ASSERT_TRUE(host.RunUntil(
                  [&] { return Skiff_GetState(a, &state) && state == SKIFF_STATE_RECEIVING; },
                  15000));
            } else {
               ASSERT_TRUE(host.RunUntil([&] { return first.calls > 0; }, 15000));
               EXPECT_EQ(first.errorCode, SKIFF_ERROR_NONE);
            }
            SkiffRequest *b = create(server.tlsUrl("/hello.txt", c.listener), c.second, version);
            ASSERT_TRUE(Skiff_SendRequest(b, Complete, &second));
            ASSERT_TRUE(host.RunUntil([&] { return second.calls > 0; }, 15000));
            EXPECT_EQ(second.errorCode, c.code);
            EXPECT_EQ(second.responseCode, c.status);
            if (c.status == 200) {
               EXPECT_EQ(second.content, "hello over tls");
            }
            if (concurrent) {
               EXPECT_EQ(first.calls, 0) << "the first request still holds its connection";
               if (c.first.proc == nullptr && c.second.proc == nullptr &&
                   c.code == SKIFF_ERROR_NONE && version == SKIFF_HTTP_VERSION_2) {
                  // Identical settings still share the live connection.
                  SkiffTransferTiming t;
                  ASSERT_TRUE(Skiff_GetTransferTiming(b, &t, sizeof t));
                  EXPECT_EQ(t.newConnections, 0u);
               }
            }
            Skiff_FreeRequest(a);
            Skiff_FreeRequest(b);
         }
      }
   }
}

// Over HTTP/2 libcurl notes each request header as a text line of its own;
// the trace masks those as it masks header lines over HTTP/1.1.
TEST_F(Http2TlsTest, TraceMasksEverySecretHeaderOverBothVersions)
{
   const TestCerts &certs = TestCerts::get();
   struct Case {
      const char *name;
      const char *header; // NULL: Basic credentials for "user:basic-secret"
   } cases[] = {
      {"basic credentials", nullptr},
      {"bearer token", "Authorization: Bearer bearer-secret"},
      {"cookie", "Cookie: jar=cookie-secret"},
      {"proxy credentials", "Proxy-Authorization: Basic proxy-secret"},
      {"a header named secret by the caller", "X-Api-Key: key-secret"},
   };
   UvHost host;
   ASSERT_TRUE(Skiff_AddTraceSecretHeader("X-Api-Key"));
   traceEnabled = true;
   for (SkiffHttpVersion version : {SKIFF_HTTP_VERSION_2, SKIFF_HTTP_VERSION_1_1}) {
      for (const Case &c : cases) {
         SCOPED_TRACE(std::string(c.name) +
                      (version == SKIFF_HTTP_VERSION_2 ? ", HTTP/2" : ", HTTP/1.1"));
         LogCapture log;
         SkiffRequest *r =
            Skiff_CreateRequestWithSSL(servers->tlsUrl("/hello.txt").c_str(), SKIFF_METHOD_GET,
                                       nullptr, c.header, "", certs.caFile.c_str(), "");
         if (c.header == nullptr) {
            Skiff_SetRequestNameAndPassword(r, SKIFF_AUTH_BASIC, "user", "basic-secret");
         }
         ASSERT_TRUE(Skiff_SetHttpVersion(r, version));
         Outcome o = SendAndWait(host, r);
         EXPECT_EQ(o.errorCode, SKIFF_ERROR_NONE);
         EXPECT_EQ(o.content, "hello over tls");
         // The form the headers took in the trace.
         EXPECT_EQ(log.Contains("[:method: GET]"), version == SKIFF_HTTP_VERSION_2) << log.All();
         // "user:basic-secret" in Basic form, and the plain secrets.
         for (const char *secret : {"secret", "dXNlcjpiYXNpYy1zZWNyZXQ"}) {
            EXPECT_FALSE(Contains(log.All(), secret)) << secret << " in\n" << log.All();
         }
      }
   }
   traceEnabled = false;
   Skiff_AddTraceSecretHeader(nullptr);
}

// ---------------------------------------------------------------------
// Credentials and redirects

TEST(SecurityTest, CredentialsStayWithTheHostTheyWereGivenFor)
{
   // Where the first server sends the client, and what it must not carry:
   // credentials, cookies and the header lines the caller marked secret
   // (a name given to Skiff_AddTraceSecretHeader, a Proxy-Authorization
   // line of its own).  Its other lines go everywhere.
   struct Case {
      const char *name;
      std::string landingHost; // the second server's address; "" for the first server
   } cases[] = {
      {"another address", "127.0.0.2"},
      {"the same address, another port", "127.0.0.1"},
      {"the same server", ""},
   };
   ASSERT_TRUE(Skiff_AddTraceSecretHeader("X-Api-Key"));
   UvHost host;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const bool sameServer = c.landingHost.empty();
      ScriptedServerOptions landingOptions;
      landingOptions.host = sameServer ? "127.0.0.1" : c.landingHost;
      ScriptedServer landing(Script().readRequest().respond(200, "landed"), landingOptions);
      ScriptedServer origin(
         Script()
            .readRequest()
            .send("HTTP/1.1 302 Found\r\nLocation: " +
                  (sameServer ? std::string("/landing") : landing.url("/landing")) +
                  "\r\nContent-Length: 0\r\n\r\n")
            .readRequest()
            .respond(200, "landed"));

      SkiffCookieJar *jar = Skiff_CreateCookieJar();
      SkiffRequest *r = Skiff_CreateRequest(origin.url("/start").c_str(), SKIFF_METHOD_GET, jar,
                                            "Cookie: session=caller-secret", "");
      Skiff_SetRequestNameAndPassword(r, SKIFF_AUTH_BASIC, "user", "pass-secret");
      ASSERT_TRUE(Skiff_AppendRequestHeader(r, "Authorization: Bearer header-secret"));
      ASSERT_TRUE(Skiff_AppendRequestHeader(r, "x-api-key: key-secret"));
      ASSERT_TRUE(Skiff_AppendRequestHeader(r, "Proxy-Authorization: Basic proxy-secret"));
      ASSERT_TRUE(Skiff_AppendRequestHeader(r, "X-Plain: everywhere"));
      Outcome o = SendAndWait(host, r);
      Skiff_FreeCookieJar(jar);
      EXPECT_EQ(o.errorCode, SKIFF_ERROR_NONE);
      EXPECT_EQ(o.content, "landed");

      const std::vector<std::string> firstServer = origin.requests();
      const std::vector<std::string> secondServer = landing.requests();
      std::string seen;
      for (const std::string &request : firstServer) seen += "---\n" + request;
      if (sameServer) {
         // libcurl may close the connection that answered 302 (a full
         // connection cache closes the one just returned), and the script
         // starts again on the next: a 302 for /landing, followed once
         // more.  Every request after the first is then for /landing.
         ASSERT_GE(firstServer.size(), 2u) << seen;
      } else {
         ASSERT_EQ(firstServer.size(), 1u) << seen;
      }
      ASSERT_EQ(secondServer.size(), sameServer ? 0u : 1u);
      const std::string first = firstServer[0];
      const std::string second = sameServer ? firstServer.back() : secondServer[0];
      // The first host got what the caller set (the header line replaces
      // the Basic credentials there) ...
      EXPECT_TRUE(Contains(first, "\r\nAuthorization: Bearer header-secret\r\n")) << first;
      EXPECT_TRUE(Contains(first, "\r\nCookie: session=caller-secret\r\n")) << first;
      EXPECT_TRUE(Contains(first, "\r\nx-api-key: key-secret\r\n")) << first;
      EXPECT_TRUE(Contains(first, "\r\nProxy-Authorization: Basic proxy-secret\r\n")) << first;
      EXPECT_TRUE(Contains(second, "GET /landing HTTP/1.1\r\n")) << second;
      EXPECT_TRUE(Contains(second, "\r\nX-Plain: everywhere\r\n")) << second;
      if (sameServer) {
         // ... the same host all of it again, on every request ...
         for (size_t i = 1; i < firstServer.size(); i++) {
            EXPECT_TRUE(Contains(firstServer[i], "GET /landing HTTP/1.1\r\n")) << seen;
            for (const char *line : {"Authorization: Bearer header-secret", "x-api-key: key-secret",
                                     "Proxy-Authorization: Basic proxy-secret"}) {
               EXPECT_TRUE(Contains(firstServer[i], line)) << line << " in\n" << firstServer[i];
            }
         }
      } else {
         // ... the second host none of it.
         EXPECT_FALSE(Contains(second, "Authorization")) << second;
         EXPECT_FALSE(Contains(second, "secret")) << second;
      }
   }
   Skiff_AddTraceSecretHeader(nullptr);
}

TEST(SecurityTest, BasicCredentialsAloneAreNotForwarded)
{
   ScriptedServerOptions landingOptions;
   landingOptions.host = "127.0.0.2";
   ScriptedServer landing(Script().readRequest().respond(200, "landed"), landingOptions);
   ScriptedServer origin(
      Script().readRequest().send("HTTP/1.1 302 Found\r\nLocation: " + landing.url("/landing") +
                                  "\r\nContent-Length: 0\r\n\r\n"));
   UvHost host;
   SkiffRequest *r =
      Skiff_CreateRequest(origin.url("/start").c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
   Skiff_SetRequestNameAndPassword(r, SKIFF_AUTH_BASIC, "user", "pass-secret");
   Outcome o = SendAndWait(host, r);
   EXPECT_EQ(o.errorCode, SKIFF_ERROR_NONE);
   ASSERT_EQ(origin.requests().size(), 1u);
   ASSERT_EQ(landing.requests().size(), 1u);
   // "user:pass-secret" in Basic form.
   EXPECT_TRUE(
      Contains(origin.requests()[0], "\r\nAuthorization: Basic dXNlcjpwYXNzLXNlY3JldA==\r\n"));
   EXPECT_FALSE(Contains(landing.requests()[0], "Authorization")) << landing.requests()[0];
}

// ---------------------------------------------------------------------
// Trace output

TEST(SecurityTest, TraceNeverShowsCredentials)
{
   ScriptedServer server(Script()
                            .readRequest()
                            .respond(200, "body", {"Set-Cookie: session=server-secret; Path=/"})
                            .loop());
   const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
   // libcurl also takes a single slash after the scheme, or none at all.
   const std::string urls[] = {
      "http://user:url-secret@" + hostPort + "/a",
      "http:/user:url-secret@" + hostPort + "/b",
      "user:url-secret@" + hostPort + "/c",
   };
   UvHost host;
   traceEnabled = true;
   for (const std::string &url : urls) {
      SCOPED_TRACE(url);
      LogCapture log;
      SkiffRequest *r = Skiff_CreateRequest(url.c_str(), SKIFF_METHOD_GET, nullptr,
                                            "Cookie: jar=cookie-secret", "");
      Outcome o = SendAndWait(host, r);
      EXPECT_EQ(o.errorCode, SKIFF_ERROR_NONE);
      ASSERT_FALSE(server.requests().empty());
      // The credentials were used ("user:url-secret" in Basic form) ...
      EXPECT_TRUE(
         Contains(server.requests().back(), "Authorization: Basic dXNlcjp1cmwtc2VjcmV0\r\n"));
      // ... and the trace shows none of them.
      EXPECT_TRUE(log.Contains("SENDING"));
      EXPECT_TRUE(log.Contains("Authorization: ********"));
      EXPECT_TRUE(log.Contains("Set-Cookie: ********"));
      EXPECT_FALSE(Contains(log.All(), "secret")) << log.All();
      EXPECT_FALSE(Contains(log.All(), "dXNlcjp1cmwtc2VjcmV0")) << log.All();
   }
   traceEnabled = false;
}

// Every other form a secret takes on its way through a trace: a password
// in a redirect target, proxy credentials from the environment and from
// the caller, a header the caller names as secret, the tail of a body.
TEST(SecurityTest, TraceShowsNoSecretInAnyForm)
{
   ScriptedServer target(
      Script()
         .readRequest()
         .respond(200, std::string(2000, 'b') + "tail-secret", {"X-Api-Key: echoed-secret"})
         .loop());
   const std::string hostPort = "127.0.0.1:" + std::to_string(target.port());
   ScriptedServer redirector(
      Script().readRequest().send("HTTP/1.1 302 Found\r\nLocation: http://user:redirect-secret@" +
                                  hostPort + "/landed\r\nContent-Length: 0\r\n\r\n"));
   // The target also answers as a plain HTTP proxy.
   struct Case {
      const char *name;
      std::string url;
      std::string env;         // NORVALE_HTTPSPROXY
      std::string callerProxy; // Skiff_SetProxy, when not empty
   } cases[] = {
      {"redirect", redirector.url("/start"), "", ""},
      {"bare proxy value", "http://example.invalid/", "user:proxy-secret@" + hostPort, ""},
      {"http proxy URL", "http://example.invalid/", "http://user:proxy-secret@" + hostPort, ""},
      // Nothing listens on port 1: these end at once.
      {"https proxy URL", "http://example.invalid/", "https://user:proxy-secret@127.0.0.1:1", ""},
      {"socks5 proxy URL", "http://example.invalid/", "socks5://user:proxy-secret@127.0.0.1:1", ""},
      {"unparseable proxy value", "http://example.invalid/", "user:proxy-secret@" + hostPort + "x",
       ""},
      {"proxy string with credentials", "http://example.invalid/", "",
       "http://user:caller-secret@" + hostPort},
      {"proxy string libcurl cannot use", "http://example.invalid/", "",
       "user:caller-secret@[" + hostPort},
   };
   UvHost host;
   ASSERT_TRUE(Skiff_AddTraceSecretHeader("X-Api-Key"));
   traceEnabled = true;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      LogCapture log;
      if (!c.env.empty()) {
         setenv("NORVALE_HTTPSPROXY", c.env.c_str(), 1);
      }
      SkiffRequest *r =
         Skiff_CreateRequest(c.url.c_str(), SKIFF_METHOD_GET, nullptr, "X-Api-Key: key-secret", "");
      unsetenv("NORVALE_HTTPSPROXY");
      if (!c.callerProxy.empty()) {
         Skiff_SetProxy(r, c.callerProxy.c_str(), SKIFF_PROXY_HTTP);
      }
      Outcome o = SendAndWait(host, r);
      EXPECT_EQ(o.calls, 1);
      EXPECT_EQ(log.Contains("SENDING"), o.errorCode != SKIFF_ERROR_PROXY_INVALID);
      // "user:proxy-secret", "user:caller-secret" in Basic form, and the
      // plain secrets.
      for (const char *secret : {"secret", "dXNlcjpwcm94eS1zZWNyZXQ", "dXNlcjpjYWxsZXItc2VjcmV0"}) {
         EXPECT_FALSE(Contains(log.All(), secret)) << secret << " in\n" << log.All();
      }
   }
   traceEnabled = false;
   Skiff_AddTraceSecretHeader(nullptr);
   // The requests that reached the target carried what they should: the
   // secret header, except on the redirect to it (another port).
   bool redirected = false;
   for (const std::string &raw : target.requests()) {
      const bool landed = Contains(raw, "GET /landed HTTP/1.1\r\n");
      redirected = redirected || landed;
      EXPECT_EQ(Contains(raw, "X-Api-Key: key-secret\r\n"), !landed) << raw;
   }
   EXPECT_TRUE(redirected);
}

} // namespace
