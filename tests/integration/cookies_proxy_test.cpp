// Cookie jars, proxies and tracing against real servers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "core/internal.h"
#include "fixtures.h"
#include "kept_handles.h"
#include "log_capture.h"
#include "uv_host.h"

namespace {

using namespace skiff_test;

class Servers : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      httpbin = new Httpbin();
      nginx = new Nginx(NginxConfig()
                           .echoModule()
                           .file("hello.txt", "hello")
                           .location("location = /via { echo \"via=$http_via\"; }")
                           .location("location = /to-file { return 302 file:///etc/hostname; }"));
      TinyproxyOptions authOptions;
      authOptions.user = "pu";
      authOptions.password = "ppw";
      proxy = new Tinyproxy();
      authProxy = new Tinyproxy(authOptions);
      socks = new Socks4Proxy();
   }
   static void TearDownTestSuite()
   {
      delete httpbin;
      delete nginx;
      delete proxy;
      delete authProxy;
      delete socks;
   }
   void TearDown() override { unsetenv("NORVALE_HTTPSPROXY"); }

   static std::string Proxy(const Tinyproxy *p) { return "127.0.0.1:" + std::to_string(p->port()); }

   static Httpbin *httpbin;
   static Nginx *nginx;
   static Tinyproxy *proxy;
   static Tinyproxy *authProxy;
   static Socks4Proxy *socks;
};

Httpbin *Servers::httpbin = nullptr;
Nginx *Servers::nginx = nullptr;
Tinyproxy *Servers::proxy = nullptr;
Tinyproxy *Servers::authProxy = nullptr;
Socks4Proxy *Servers::socks = nullptr;

std::string Fetch(UvHost &host, const std::string &url, SkiffCookieJar *jar,
                  int32_t *status = nullptr)
{
   SkiffRequest *r = Skiff_CreateRequest(url.c_str(), SKIFF_METHOD_GET, jar, nullptr, "");
   Completion c = RunOne(host, r);
   Skiff_FreeRequest(r);
   if (status != nullptr) {
      *status = c.responseCode;
   }
   return c.content;
}

bool Has(const std::string &text, const std::string &needle)
{
   return text.find(needle) != std::string::npos;
}

TEST_F(Servers, InMemoryJarSharesCookiesNoJarKeepsThemToItself)
{
   UvHost host;
   // Within one transfer (the redirect to /cookies) the cookie is seen even
   // without a jar; afterwards it is gone.
   EXPECT_TRUE(Has(Fetch(host, httpbin->url("/cookies/set?solo=1"), nullptr), "\"solo\":\"1\""));
   EXPECT_FALSE(Has(Fetch(host, httpbin->url("/cookies"), nullptr), "solo"));

   SkiffCookieJar *jar = Skiff_CreateCookieJar();
   Fetch(host, httpbin->url("/cookies/set?shared=2"), jar);
   EXPECT_TRUE(Has(Fetch(host, httpbin->url("/cookies"), jar), "\"shared\":\"2\""));
   EXPECT_FALSE(Has(Fetch(host, httpbin->url("/cookies"), nullptr), "shared"));

   // The initial cookie goes into the jar's store once.
   Skiff_SetInitialCookie(jar, "127.0.0.1\tFALSE\t/\tFALSE\t0\tfirst\tone");
   Skiff_SetInitialCookie(jar, "127.0.0.1\tFALSE\t/\tFALSE\t0\tinitial\tthree");
   std::string seen = Fetch(host, httpbin->url("/cookies"), jar);
   EXPECT_TRUE(Has(seen, "\"initial\":\"three\"")) << seen;
   EXPECT_FALSE(Has(seen, "first"));
   EXPECT_EQ(jar->initialCookie, nullptr);
   Skiff_FreeCookieJar(jar);
}

// A plain GET's kept handle serves the next plain GET without a reset:
// what it keeps from one transfer to the next must still do its work.
TEST_F(Servers, APlainRequestOnAKeptPlainHandleKeepsEveryRule)
{
   UvHost host;
   SkiffRequest *warm =
      Skiff_CreateRequest(nginx->url("/hello.txt").c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
   EXPECT_EQ(RunOne(host, warm).content, "hello");
   CURL *handle = warm->transfer.curlHandle;
   Skiff_FreeRequest(warm);
   auto next = [&](const std::string &url) {
      SkiffRequest *r = Skiff_CreateRequest(url.c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
      Completion c = RunOne(host, r);
      EXPECT_EQ(r->transfer.curlHandle, handle) << url;
      EXPECT_TRUE(r->transfer.plainHandle) << url << ": the handle was reset";
      Skiff_FreeRequest(r);
      return c;
   };
   // The private cookies follow the redirect, and go with the request.
   Completion set = next(httpbin->url("/cookies/set?plain=1"));
   EXPECT_TRUE(Has(set.content, "\"plain\":\"1\"")) << set.content;
   EXPECT_FALSE(Has(next(httpbin->url("/cookies")).content, "plain"));
   // Redirects stay on HTTP.
   EXPECT_EQ(next(nginx->url("/to-file")).errorCode, SKIFF_ERROR_UNSUPPORTED_PROTOCOL);
   // libcurl's own proxy variables stay ignored.
   setenv("http_proxy", "http://127.0.0.1:1", 1);
   Completion direct = next(nginx->url("/hello.txt"));
   unsetenv("http_proxy");
   EXPECT_EQ(direct.errorCode, SKIFF_ERROR_NONE);
   EXPECT_EQ(direct.content, "hello");
}

// A freed request's easy handle serves the next one, which must see
// nothing of the last: no cookie, credential, header or agent of it.  A
// handle that had a cookie jar is not kept.
TEST_F(Servers, AKeptEasyHandleCarriesNothingOfItsLastRequest)
{
   UvHost host;
   SkiffRequest *a = Skiff_CreateRequest(httpbin->url("/cookies/set?kept=1").c_str(),
                                         SKIFF_METHOD_GET, nullptr, "X-Kept: yes", "");
   Skiff_SetRequestNameAndPassword(a, SKIFF_AUTH_BASIC, "user", "secret");
   Skiff_SetUserAgent(a, "agent-of-a");
   Completion first = RunOne(host, a);
   EXPECT_TRUE(Has(first.content, "\"kept\":\"1\"")) << first.content;
   CURL *handle = a->transfer.curlHandle;
   Skiff_FreeRequest(a);

   SkiffRequest *b =
      Skiff_CreateRequest(httpbin->url("/headers").c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
   Completion second = RunOne(host, b);
   ASSERT_EQ(b->transfer.curlHandle, handle) << "the freed request's handle was not reused";
   EXPECT_EQ(second.responseCode, 200);
   for (const char *gone : {"Authorization", "X-Kept", "agent-of-a", "Cookie", "kept"}) {
      EXPECT_FALSE(Has(second.content, gone)) << gone << " in " << second.content;
   }
   EXPECT_TRUE(Has(second.content, "Norvale-client")) << second.content;
   Skiff_FreeRequest(b);

   // Not kept: a handle whose request had a cookie jar (its share), or a
   // TLS context procedure (its sessions).
   SkiffCookieJar *jar = Skiff_CreateCookieJar();
   SkiffRequest *withJar = Skiff_CreateRequest(httpbin->url("/cookies/set?jar=1").c_str(),
                                               SKIFF_METHOD_GET, jar, nullptr, "");
   SkiffRequest *withCtxProc =
      Skiff_CreateRequest(httpbin->url("/get").c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
   Skiff_SetSslCtxProc(withCtxProc, [](SkiffRequest *, void *, void *) {});
   for (SkiffRequest *r : {withJar, withCtxProc}) {
      EXPECT_EQ(RunOne(host, r).responseCode, 200);
      CURL *used = r->transfer.curlHandle;
      const uint32_t idle = libraryState->numIdleHandles;
      Skiff_FreeRequest(r);
      EXPECT_EQ(libraryState->numIdleHandles, idle);
      EXPECT_FALSE(HandleIsKept(used));
   }
   EXPECT_FALSE(Has(Fetch(host, httpbin->url("/cookies"), nullptr), "jar"));
   Skiff_FreeCookieJar(jar);
}

TEST_F(Servers, DefaultJarIsOneJarForAll)
{
   {
      UvHost host;
      Fetch(host, httpbin->url("/cookies/set?dflt=4"), SKIFF_DEFAULT_COOKIE_JAR);
      EXPECT_TRUE(
         Has(Fetch(host, httpbin->url("/cookies"), SKIFF_DEFAULT_COOKIE_JAR), "\"dflt\":\"4\""));
      host.Shutdown();
      EXPECT_EQ(defaultCookieJar, nullptr);
   }
   UvHost again; // a fresh default jar, without the cookie
   EXPECT_FALSE(Has(Fetch(again, httpbin->url("/cookies"), SKIFF_DEFAULT_COOKIE_JAR), "dflt"));
}

TEST_F(Servers, FileJarIsReadAtStartAndWrittenAtFree)
{
   UvHost host;
   ScratchDir dir;
   std::string path = dir.file("cookies.txt");
   writeFile(path, "127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\tyes\n"
                   "127.0.0.1\tFALSE\t/\tFALSE\t4102444800\tlasting\tyes\n");
   SkiffCookieJar *jar = Skiff_CreateCookieFile(path.c_str());
   std::string seen = Fetch(host, httpbin->url("/cookies"), jar);
   EXPECT_TRUE(Has(seen, "\"session\":\"yes\""));
   EXPECT_TRUE(Has(seen, "\"lasting\":\"yes\""));

   // A new session drops session cookies, for one start only.
   Skiff_NewCookieSession(jar);
   seen = Fetch(host, httpbin->url("/cookies"), jar);
   EXPECT_FALSE(Has(seen, "session")) << seen;
   EXPECT_TRUE(Has(seen, "lasting"));
   EXPECT_FALSE(jar->newSession);

   SkiffRequest *r = Skiff_CreateRequest(httpbin->url("/cookies/set?fresh=5").c_str(),
                                         SKIFF_METHOD_GET, jar, nullptr, "");
   RunOne(host, r);
   EXPECT_FALSE(Has(readFile(path), "fresh")); // written only when the request goes
   Skiff_FreeRequest(r);
   EXPECT_TRUE(Has(readFile(path), "fresh"));
   Skiff_FreeCookieJar(jar);

   // A cookie file the library causes to be created is its owner's alone.
   std::string created = dir.file("new-cookies.txt");
   SkiffCookieJar *newJar = Skiff_CreateCookieFile(created.c_str());
   Fetch(host, httpbin->url("/cookies/set?made=6"), newJar);
   Skiff_FreeCookieJar(newJar);
   struct stat st {};
   ASSERT_EQ(stat(created.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   EXPECT_TRUE(Has(readFile(created), "made"));
}

TEST_F(Servers, NewSessionDropsSessionCookiesOfSharedJars)
{
   UvHost host;
   SkiffCookieJar *jar = Skiff_CreateCookieJar();
   for (SkiffCookieJar *j : {jar, SKIFF_DEFAULT_COOKIE_JAR}) {
      SCOPED_TRACE(j == jar ? "in-memory jar" : "default jar");
      // httpbin's cookies are session cookies; the initial one lasts.
      Fetch(host, httpbin->url("/cookies/set?passing=1"), j);
      Skiff_SetInitialCookie(j, "127.0.0.1\tFALSE\t/\tFALSE\t4102444800\tlasting\tyes");
      std::string seen = Fetch(host, httpbin->url("/cookies"), j);
      ASSERT_TRUE(Has(seen, "\"passing\":\"1\"")) << seen;
      Skiff_NewCookieSession(j);
      seen = Fetch(host, httpbin->url("/cookies"), j);
      EXPECT_FALSE(Has(seen, "passing")) << seen;
      EXPECT_TRUE(Has(seen, "\"lasting\":\"yes\"")) << seen;
   }
   Skiff_FreeCookieJar(jar);
}

// A jar lives while a request created with it does: freeing it (or the
// default jar at shutdown) waits for the last one.  ASan checks that
// nothing is used after it is freed and that nothing leaks.
TEST_F(Servers, JarsOutliveTheRequestsThatUseThem)
{
   const std::string setUrl = httpbin->url("/cookies/set?kept=1");
   {
      // Created with the default jar, never sent before a new library.
      SkiffRequest *unsent;
      {
         UvHost first;
         unsent = Skiff_CreateRequest(setUrl.c_str(), SKIFF_METHOD_GET, SKIFF_DEFAULT_COOKIE_JAR,
                                      nullptr, "");
      }
      EXPECT_EQ(defaultCookieJar, nullptr);
      UvHost second;
      Completion c = RunOne(second, unsent);
      EXPECT_EQ(c.errorCode, SKIFF_ERROR_NONE);
      EXPECT_TRUE(Has(c.content, "\"kept\":\"1\"")) << c.content;
      Skiff_FreeRequest(unsent);
   }
   UvHost host(1);
   LogCapture log;
   // Freed while its request is created, queued behind a cap of one, and
   // running until a cancel (the share attached).
   SkiffCookieJar *created = Skiff_CreateCookieJar();
   SkiffCookieJar *queued = Skiff_CreateCookieJar();
   SkiffCookieJar *cancelled = Skiff_CreateCookieJar();
   SkiffRequest *a = Skiff_CreateRequest(setUrl.c_str(), SKIFF_METHOD_GET, created, nullptr, "");
   Skiff_FreeCookieJar(created);
   Completion ca = RunOne(host, a);
   EXPECT_TRUE(Has(ca.content, "\"kept\":\"1\"")) << ca.content;
   Skiff_FreeRequest(a);

   SkiffRequest *running = Skiff_CreateRequest(httpbin->url("/delay/1").c_str(), SKIFF_METHOD_GET,
                                               cancelled, nullptr, "");
   SkiffRequest *waiting =
      Skiff_CreateRequest(setUrl.c_str(), SKIFF_METHOD_GET, queued, nullptr, "");
   Completion cr, cw;
   ASSERT_TRUE(Skiff_SendRequest(running, Complete, &cr));
   ASSERT_TRUE(Skiff_SendRequest(waiting, Complete, &cw));
   EXPECT_TRUE(waiting->links.queued);
   Skiff_FreeCookieJar(queued);
   host.RunFor(200);
   Skiff_CancelRequest(running);
   Skiff_FreeCookieJar(cancelled);
   Skiff_FreeRequest(running);
   ASSERT_TRUE(host.RunUntil([&] { return cw.calls > 0; }));
   EXPECT_EQ(cw.errorCode, SKIFF_ERROR_NONE);
   EXPECT_TRUE(Has(cw.content, "\"kept\":\"1\"")) << cw.content;
   Skiff_FreeRequest(waiting);
   EXPECT_EQ(cr.calls, 0);
   EXPECT_FALSE(log.Contains("share is still in use")) << log.All();
}

// libcurl follows whatever the jar's path names; the library only lets it
// use a private regular file of the user's.
TEST_F(Servers, CookieFilesMustBePrivateRegularFiles)
{
   UvHost host;
   ScratchDir dir;
   const std::string target = dir.file("target.txt");
   writeFile(target, "keep me\n");
   chmod(target.c_str(), 0600);
   struct Case {
      const char *name;
      std::function<std::string()> make; // the jar's path
      SkiffErrorCode code;
   } cases[] = {
      {"link to another file",
       [&] {
          std::string link = dir.file("link.txt");
          EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0);
          return link;
       },
       SKIFF_ERROR_COOKIE_FILE},
      {"dangling link",
       [&] {
          std::string link = dir.file("dangling.txt");
          EXPECT_EQ(symlink(dir.file("made-through-link.txt").c_str(), link.c_str()), 0);
          return link;
       },
       SKIFF_ERROR_COOKIE_FILE},
      {"writable by others",
       [&] {
          std::string open = dir.file("open.txt");
          writeFile(open, "");
          chmod(open.c_str(), 0666);
          return open;
       },
       SKIFF_ERROR_COOKIE_FILE},
      {"writable by the group",
       [&] {
          std::string group = dir.file("group.txt");
          writeFile(group, "");
          chmod(group.c_str(), 0620);
          return group;
       },
       SKIFF_ERROR_COOKIE_FILE},
      {"a directory", [&] { return dir.path(); }, SKIFF_ERROR_COOKIE_FILE},
      {"a FIFO",
       [&] {
          std::string fifo = dir.file("fifo");
          EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
          return fifo;
       },
       SKIFF_ERROR_COOKIE_FILE},
      {"private file",
       [&] {
          std::string own = dir.file("private.txt");
          writeFile(own, "");
          chmod(own.c_str(), 0600);
          return own;
       },
       SKIFF_ERROR_NONE},
      {"new file", [&] { return dir.file("new.txt"); }, SKIFF_ERROR_NONE},
   };
   const mode_t oldMask = umask(0);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      LogCapture log;
      const std::string path = c.make();
      SkiffCookieJar *jar = Skiff_CreateCookieFile(path.c_str());
      SkiffRequest *r = Skiff_CreateRequest(httpbin->url("/cookies/set?filed=7").c_str(),
                                            SKIFF_METHOD_GET, jar, nullptr, "");
      Completion done = RunOne(host, r);
      Skiff_FreeRequest(r);
      Skiff_FreeCookieJar(jar);
      EXPECT_EQ(done.errorCode, c.code);
      if (c.code == SKIFF_ERROR_NONE) {
         struct stat st {};
         ASSERT_EQ(lstat(path.c_str(), &st), 0);
         EXPECT_TRUE(S_ISREG(st.st_mode));
         EXPECT_EQ(st.st_mode & 0777, 0600u);
         EXPECT_TRUE(Has(readFile(path), "filed"));
      } else {
         EXPECT_TRUE(log.Contains("Refusing a cookie file")) << log.All();
      }
   }
   umask(oldMask);
   // Nothing went through a link.
   EXPECT_EQ(readFile(target), "keep me\n");
   EXPECT_NE(access(dir.file("made-through-link.txt").c_str(), F_OK), 0);
   struct stat st {};
   ASSERT_EQ(lstat(dir.file("link.txt").c_str(), &st), 0);
   EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(Servers, ProxyFromTheEnvironmentInBothForms)
{
   struct Case {
      std::string env;
      int status;
      bool viaProxy;
   } cases[] = {
      {Proxy(proxy), 200, true},
      {"http://" + Proxy(proxy), 200, true},
      {"http://pu:ppw@" + Proxy(authProxy), 200, true},
      {Proxy(authProxy), 407, false},
      {"", 200, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.env);
      setenv("NORVALE_HTTPSPROXY", c.env.c_str(), 1);
      UvHost host;
      int32_t status = 0;
      std::string seen =
         Fetch(host, c.status == 407 ? httpbin->url("/get") : nginx->url("/via"), nullptr, &status);
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(Has(seen, "skiff-test-proxy"), c.viaProxy) << seen;
   }
   // A host other than loopback is refused by the proxy without a lookup:
   // proof that the request went there and not anywhere else.
   setenv("NORVALE_HTTPSPROXY", Proxy(proxy).c_str(), 1);
   UvHost host;
   int32_t status = 0;
   Fetch(host, "http://example.invalid/", nullptr, &status);
   EXPECT_EQ(status, 403);
}

TEST_F(Servers, ProxiesSetByTheCaller)
{
   UvHost host;
   struct Case {
      const char *what;
      std::string proxy;
      SkiffProxyType type;
      SkiffAuthType auth;
      const char *user, *password;
      uint32_t flags;
      std::string url;
      SkiffErrorCode code;
      int status;
   } cases[] = {
      {"http", Proxy(proxy), SKIFF_PROXY_HTTP, 0, nullptr, nullptr, 0, httpbin->url("/get"), 0,
       200},
      {"http with auth", Proxy(authProxy), SKIFF_PROXY_HTTP, SKIFF_AUTH_BASIC, "pu", "ppw", 0,
       httpbin->url("/get"), 0, 200},
      {"http, auth missing", Proxy(authProxy), SKIFF_PROXY_HTTP, SKIFF_AUTH_BASIC, "pu", nullptr, 0,
       httpbin->url("/get"), 0, 407},
      {"socks4", "127.0.0.1:" + std::to_string(socks->port()), SKIFF_PROXY_SOCKS4, 0, nullptr,
       nullptr, 0, nginx->url("/hello.txt"), 0, 200},
      {"socks5", "127.0.0.1:" + std::to_string(socks->port()), SKIFF_PROXY_SOCKS5, 0, nullptr,
       nullptr, 0, nginx->url("/hello.txt"), 0, 200},
      {"tunnel", Proxy(proxy), SKIFF_PROXY_HTTP, 0, nullptr, nullptr, SKIFF_REQUEST_PROXY_TUNNEL,
       nginx->url("/hello.txt"), 0, 200},
      {"tunnel with auth", Proxy(authProxy), SKIFF_PROXY_HTTP, SKIFF_AUTH_BASIC, "pu", "ppw",
       SKIFF_REQUEST_PROXY_TUNNEL, nginx->url("/hello.txt"), 0, 200},
      {"tunnel refused with 407", Proxy(authProxy), SKIFF_PROXY_HTTP, 0, nullptr, nullptr,
       SKIFF_REQUEST_PROXY_TUNNEL, nginx->url("/hello.txt"), SKIFF_ERROR_PROXY_AUTH_REQUIRED, 0},
      {"no proxy", "ignored:1", SKIFF_PROXY_NONE, 0, nullptr, nullptr, 0, nginx->url("/hello.txt"),
       0, 200},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      SkiffRequest *r = Skiff_CreateRequestEx(c.url.c_str(), SKIFF_METHOD_GET, c.flags, nullptr,
                                              nullptr, nullptr, nullptr, nullptr);
      Skiff_SetProxyEx(r, c.proxy.c_str(), c.type, c.auth, c.user, c.password);
      Completion done = RunOne(host, r);
      EXPECT_EQ(done.errorCode, c.code);
      EXPECT_EQ(done.responseCode, c.status);
      Skiff_FreeRequest(r);
   }
}

TEST_F(Servers, AnUntunnelledHttpProxyNeverReusesConnections)
{
   UvHost host;
   for (uint32_t flags : {0u, static_cast<uint32_t>(SKIFF_REQUEST_PROXY_TUNNEL)}) {
      std::vector<long> connects;
      for (int i = 0; i < 3; i++) {
         SkiffRequest *r =
            Skiff_CreateRequestEx(nginx->url("/hello.txt").c_str(), SKIFF_METHOD_GET, flags,
                                  nullptr, nullptr, nullptr, nullptr, nullptr);
         Skiff_SetProxy(r, Proxy(proxy).c_str(), SKIFF_PROXY_HTTP);
         Completion c = RunOne(host, r);
         EXPECT_EQ(c.responseCode, 200);
         long n = -1;
         curl_easy_getinfo(r->transfer.curlHandle, CURLINFO_NUM_CONNECTS, &n);
         connects.push_back(n);
         Skiff_FreeRequest(r);
      }
      if (flags == 0) {
         EXPECT_EQ(connects, (std::vector<long>{1, 1, 1}));
      } else {
         EXPECT_EQ(connects, (std::vector<long>{1, 0, 0}));
      }
   }
}

TEST(Trace, OneLinePerEventWithSecretsMasked)
{
   Nginx server(NginxConfig().file("hello.txt", "hello"));
   setenv("NORVALE_SKIFF_TRACE", "1", 1);
   LogCapture log;
   {
      UvHost host;
      std::string url =
         "http://user:topsecret@127.0.0.1:" + std::to_string(server.port()) + "/hello.txt";
      SkiffRequest *r =
         Skiff_CreateRequest(url.c_str(), SKIFF_METHOD_GET, nullptr, "Cookie: c=hidden", "");
      Skiff_SetRequestNameAndPassword(r, SKIFF_AUTH_BASIC, "user", "topsecret");
      Completion c = RunOne(host, r);
      EXPECT_EQ(c.responseCode, 200);
      Skiff_FreeRequest(r);
   }
   unsetenv("NORVALE_SKIFF_TRACE");
   traceEnabled = false;
   std::string all = log.All();
   EXPECT_FALSE(Has(all, "topsecret")) << all;
   EXPECT_FALSE(Has(all, "dXNlcjp0b3BzZWNyZXQ")); // base64 of the credentials
   EXPECT_FALSE(Has(all, "hidden"));
   EXPECT_TRUE(Has(all, "Skiff: SENDING SENDING SENDING SENDING SENDING SENDING\n"));
   EXPECT_TRUE(Has(all, "  URL: http://user:********@127.0.0.1:"));
   EXPECT_TRUE(Has(all, "Authorization: ********\r\n"));
   EXPECT_TRUE(Has(all, "Cookie: ********\r\n"));
   EXPECT_TRUE(Has(all, "Skiff: RECEIVED RECEIVED RECEIVED RECEIVED RECEIVED RECEIVED\n"));
   EXPECT_TRUE(Has(all, "  Content-Length: 5.\n"));
   EXPECT_TRUE(Has(all, "  Content: hello\n\n"));
   int headerOut = 0, headerIn = 0, dataIn = 0;
   for (const std::string &line : log.lines) {
      headerOut += Has(line, "Skiff: curl (HEADER_OUT) on request 0x");
      headerIn += Has(line, "Skiff: curl (HEADER_IN) on request 0x");
      if (Has(line, "Skiff: curl (DATA_IN) on request 0x")) {
         dataIn++;
         EXPECT_TRUE(Has(line, ": 5 bytes of data.\n")) << line;
      }
   }
   EXPECT_EQ(headerOut, 1);
   EXPECT_GE(headerIn, 3); // status line, headers, blank line
   EXPECT_EQ(dataIn, 1);
}

} // namespace
