// Request creation, options, proxy selection, cookie jars and trace masking
// as recorded in the request, before any transfer.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/internal.h"
#include "log_capture.h"

namespace {

using skiff_test::LogCapture;

// Copies a curl list into a vector, in order, so that a whole header list can be compared in one
// expectation. A null list gives an empty vector.
std::vector<std::string> Lines(const curl_slist *list)
{
   std::vector<std::string> lines;
   for (; list != nullptr; list = list->next) {
      lines.emplace_back(list->data);
   }
   return lines;
}

// Fixes the proxy variable for one scope. Null removes it, while "" leaves it set but empty, which
// are two separate cases for the code under test. The destructor removes the variable and does not
// restore an earlier value.
struct EnvGuard {
   explicit EnvGuard(const char *value)
   {
      if (value == nullptr) {
         unsetenv("NORVALE_HTTPSPROXY");
      } else {
         setenv("NORVALE_HTTPSPROXY", value, 1);
      }
   }
   ~EnvGuard() { unsetenv("NORVALE_HTTPSPROXY"); }
};

TEST(Create, DefaultsAndRefusals)
{
   // Creation takes its proxy settings from this variable, so it must be unset for the empty proxy
   // expected below.
   EnvGuard env(nullptr);
   EXPECT_EQ(Skiff_CreateRequest(nullptr, SKIFF_METHOD_GET, nullptr, nullptr, ""), nullptr);
   // 5 is not an accepted method. The default jar is asked for on purpose, to show that the
   // refusal comes before the jar is made.
   EXPECT_EQ(Skiff_CreateRequest("http://h/", 5, SKIFF_DEFAULT_COOKIE_JAR, nullptr, ""), nullptr);
   EXPECT_EQ(defaultCookieJar, nullptr); // a refused creation makes no jar

   SkiffRequest *r = Skiff_CreateRequest("http://h/", SKIFF_METHOD_PUT, nullptr, nullptr, "");
   ASSERT_NE(r, nullptr);
   EXPECT_STREQ(r->options.url, "http://h/");
   EXPECT_EQ(r->options.method, SKIFF_METHOD_PUT);
   EXPECT_EQ(r->state, SKIFF_STATE_IDLE);
   EXPECT_EQ(r->options.requestFlags, 0u);
   EXPECT_EQ(r->options.requestHeaders, nullptr);
   // An empty body string still gives a source, of length 0, which the request made for itself and
   // so owns.
   EXPECT_TRUE(r->options.ownBody);
   ASSERT_NE(r->options.body, nullptr);
   EXPECT_EQ(SkiffSourceGetLength(r->options.body), 0u);
   EXPECT_EQ(r->options.cookieJar, nullptr);
   EXPECT_STREQ(r->options.proxy, "");
   EXPECT_EQ(r->options.proxyType, SKIFF_PROXY_NONE);
   EXPECT_EQ(r->options.sslCAFile, nullptr);
   EXPECT_EQ(r->options.sslCAPath, nullptr);
   EXPECT_EQ(r->transfer.curlHandle, nullptr);
   SkiffRecvContentInfo info;
   Skiff_GetRecvContentInfo(r, &info);
   // Before any response the length is unknown, which is -1 and not 0, since 0 would be a valid
   // length.
   EXPECT_EQ(info.contentLength, -1);
   // 99 is a starting value that must be overwritten on success. The 7 below works the other way
   // round: a failed call must leave it alone.
   SkiffRequestState state = 99;
   EXPECT_TRUE(Skiff_GetState(r, &state));
   EXPECT_EQ(state, SKIFF_STATE_IDLE);
   EXPECT_FALSE(Skiff_GetState(r, nullptr));
   EXPECT_FALSE(Skiff_GetState(nullptr, &state));
   int32_t code = 7;
   EXPECT_FALSE(Skiff_GetResponseCode(r, &code)); // never started
   EXPECT_EQ(code, 7);
   const char *url = nullptr;
   EXPECT_FALSE(Skiff_GetEffectiveURL(r, &url));
   Skiff_FreeRequest(r);
}

TEST(Create, HeaderCaFilesAndSources)
{
   // The empty CA file name must be stored as null, as if none had been given, while the directory
   // is kept.
   SkiffRequest *r = Skiff_CreateRequestWithSSL("http://h/", SKIFF_METHOD_POST, nullptr, "X-A: 1",
                                                "body", "", "/etc/ssl/certs");
   EXPECT_EQ(Lines(r->options.requestHeaders), (std::vector<std::string>{"X-A: 1"}));
   EXPECT_EQ(r->options.sslCAFile, nullptr);
   EXPECT_STREQ(r->options.sslCAPath, "/etc/ssl/certs");
   EXPECT_EQ(SkiffSourceGetLength(r->options.body), 4u);
   Skiff_FreeRequest(r);

   // Being static, the counter can be used by a lambda without a capture, and only such lambdas
   // convert to the plain function pointers that the table holds.
   static int destroyed = 0;
   static SkiffSourceOps ops = {
      [](void *, void *, size_t, size_t) -> size_t { return 0; },
      [](void *) { return true; },
      [](void *) -> size_t { return 3; },
      [](void *) { destroyed++; },
   };
   SkiffSource *source = Skiff_AllocSource(&ops, nullptr);
   // An empty header string is not the same as null: it gives a list with one empty line, where
   // null gives no list at all.
   r = Skiff_CreateRequestEx("http://h/", SKIFF_METHOD_PUT, SKIFF_REQUEST_TCP_NODELAY, nullptr, "",
                             source, nullptr, nullptr);
   EXPECT_EQ(Lines(r->options.requestHeaders), (std::vector<std::string>{""})); // empty line kept
   // A source passed in stays the caller's, so freeing the request must not run its destroy
   // function. Only Skiff_FreeSource does, which takes the counter from 0 to 1.
   EXPECT_FALSE(r->options.ownBody);
   EXPECT_EQ(r->options.requestFlags, SKIFF_REQUEST_TCP_NODELAY);
   Skiff_FreeRequest(r);
   EXPECT_EQ(destroyed, 0); // the caller's source outlives the request
   Skiff_FreeSource(source);
   EXPECT_EQ(destroyed, 1);
}

TEST(Create, DefaultJarIsSharedAndGoesAtShutdown)
{
   // Both requests pass the marker for the default jar and must end up with the same object, made
   // on demand. Freeing them does not free the jar, as others may still use it; that is left to
   // Skiff_Shutdown.
   SkiffRequest *a =
      Skiff_CreateRequest("http://h/", SKIFF_METHOD_GET, SKIFF_DEFAULT_COOKIE_JAR, nullptr, "");
   SkiffRequest *b =
      Skiff_CreateRequest("http://h/", SKIFF_METHOD_GET, SKIFF_DEFAULT_COOKIE_JAR, nullptr, "");
   ASSERT_NE(defaultCookieJar, nullptr);
   EXPECT_EQ(a->options.cookieJar, defaultCookieJar);
   EXPECT_EQ(b->options.cookieJar, defaultCookieJar);
   EXPECT_NE(defaultCookieJar->share, nullptr);
   Skiff_FreeRequest(a);
   Skiff_FreeRequest(b);
   Skiff_Shutdown(); // not initialised: frees only the default jar
   EXPECT_EQ(defaultCookieJar, nullptr);
}

TEST(Options, HeadersAndRanges)
{
   LogCapture log;
   SkiffRequest *r = Skiff_CreateRequest("http://h/", SKIFF_METHOD_GET, nullptr, "A: 1", "");
   EXPECT_TRUE(Skiff_AppendRequestHeader(r, "B: 2"));
   EXPECT_FALSE(Skiff_AppendRequestHeader(r, nullptr));
   EXPECT_FALSE(Skiff_AppendRequestHeader(nullptr, "C: 3"));
   // A line break inside the text would put a second header on the wire, so the whole string is
   // refused.
   EXPECT_FALSE(Skiff_AppendRequestHeader(r, "C: 3\r\nInjected: yes"));
   // The arguments are a first byte and a count, so 0 and 100 give bytes 0 to 0 + 100 - 1 = 99. A
   // count of zero or less means up to the end and leaves out the last byte.
   EXPECT_TRUE(Skiff_AppendRangeRequestHeader(r, 0, 100));
   EXPECT_TRUE(Skiff_AppendRangeRequestHeader(r, 500, 0));
   EXPECT_TRUE(Skiff_AppendRangeRequestHeader(r, 500, -1));
   // The last byte is INT64_MAX + 1 - 1, which fits, though adding the count before subtracting 1
   // would overflow. With a count of 2 the last byte itself no longer fits.
   EXPECT_TRUE(Skiff_AppendRangeRequestHeader(r, INT64_MAX, 1));
   EXPECT_FALSE(Skiff_AppendRangeRequestHeader(r, INT64_MAX, 2)); // last byte overflows
   // The list holds the accepted lines in call order, and the refused calls have added nothing.
   EXPECT_EQ(Lines(r->options.requestHeaders),
             (std::vector<std::string>{"A: 1", "B: 2", "Range:bytes=0-99", "Range:bytes=500-",
                                       "Range:bytes=500-",
                                       "Range:bytes=9223372036854775807-9223372036854775807"}));
   // Cleared so that the message looked for can come only from the next call. It names
   // AppendRequestHeader although the range function was called.
   log.Clear();
   EXPECT_FALSE(Skiff_AppendRangeRequestHeader(nullptr, 0, 10));
   EXPECT_TRUE(log.Contains("Skiff: AppendRequestHeader failed. Not expected.\n"));
   Skiff_FreeRequest(r);
}

TEST(Options, CredentialsAgentAndTls)
{
   SkiffRequest *r = Skiff_CreateRequest("http://h/", SKIFF_METHOD_GET, nullptr, nullptr, "");
   Skiff_SetRequestNameAndPassword(r, SKIFF_AUTH_DIGEST, "u", "p");
   // An unknown type discards the whole call, so the name and password set before must survive as
   // well.
   Skiff_SetRequestNameAndPassword(r, -1, "x", "y"); // ignored
   EXPECT_EQ(r->options.authType, SKIFF_AUTH_DIGEST);
   EXPECT_STREQ(r->options.userName, "u");
   EXPECT_STREQ(r->options.password, "p");
   // An empty name is kept as "", while a null password clears the "p" stored earlier.
   Skiff_SetRequestNameAndPassword(r, SKIFF_AUTH_BASIC, "", nullptr);
   EXPECT_STREQ(r->options.userName, "");
   EXPECT_EQ(r->options.password, nullptr);
   EXPECT_EQ(SkiffAuthTypeToCurl(SKIFF_AUTH_BASIC), CURLAUTH_BASIC);
   EXPECT_EQ(SkiffAuthTypeToCurl(SKIFF_AUTH_DIGEST), CURLAUTH_DIGEST);
   EXPECT_EQ(SkiffAuthTypeToCurl(SKIFF_AUTH_NTLM), CURLAUTH_NTLM);
   // A number outside the known types lets libcurl choose among its methods instead of failing.
   EXPECT_EQ(SkiffAuthTypeToCurl(7), CURLAUTH_ANY);

   Skiff_SetUserAgent(r, "Agent/1");
   EXPECT_STREQ(r->options.userAgent, "Agent/1");
   // As with headers, a line break is refused. The previous agent stays in place, whereas null
   // below clears it.
   Skiff_SetUserAgent(r, "Evil\r\nX: 1");
   EXPECT_STREQ(r->options.userAgent, "Agent/1");
   Skiff_SetUserAgent(r, nullptr);
   EXPECT_EQ(r->options.userAgent, nullptr);

   Skiff_SetSslCrlFilePath(r, "/tmp/crl.pem");
   EXPECT_STREQ(r->options.sslCrlFilePath, "/tmp/crl.pem");
   // Here an empty path clears the setting, just as it counts as absent for the CA file at
   // creation.
   Skiff_SetSslCrlFilePath(r, "");
   EXPECT_EQ(r->options.sslCrlFilePath, nullptr);
   Skiff_SetSslManualVerification(r, true);
   EXPECT_TRUE(r->options.sslManualVerification);
   Skiff_SetSslManualVerification(r, false);
   EXPECT_FALSE(r->options.sslManualVerification);
   Skiff_SetFreshConnection(r);
   Skiff_ForbidReuse(r);
   Skiff_SetConnectTimeout(r, 9);
   EXPECT_TRUE(r->options.freshConnection);
   EXPECT_TRUE(r->options.forbidReuse);
   EXPECT_EQ(r->options.connectTimeout, 9u);

   // Valid numbers run from 1 to 3 and are stored one place lower, so 3 goes to element 2. 0 and 4
   // must be dropped, as they would fall outside the array.
   Skiff_SetInactivityTimeout(r, 0, 5);
   Skiff_SetInactivityTimeout(r, 4, 5);
   Skiff_SetInactivityTimeout(r, 3, 7);
   EXPECT_EQ(r->options.inactivityTimeout[0], 0u);
   EXPECT_EQ(r->options.inactivityTimeout[1], 0u);
   EXPECT_EQ(r->options.inactivityTimeout[2], 7u);

   // NULL requests are ignored everywhere.
   Skiff_SetUserAgent(nullptr, "x");
   Skiff_SetSslCtxProc(nullptr, nullptr);
   Skiff_SetConnectTimeout(nullptr, 1);
   Skiff_SetFreshConnection(nullptr);
   Skiff_ForbidReuse(nullptr);
   Skiff_SetSslCrlFilePath(nullptr, "x");
   Skiff_SetSslManualVerification(nullptr, true);
   Skiff_SetRequestNameAndPassword(nullptr, 1, "u", "p");
   Skiff_SetInactivityTimeout(nullptr, 1, 1);
   Skiff_CancelRequest(nullptr);
   Skiff_FreeRequest(nullptr);
   Skiff_FreeResponse(nullptr);
   Skiff_FreeRequest(r);
}

// One row: the value of the variable and the settings a new request must then hold. Type 0 is no
// proxy and 3 is SOCKS5. The rows with a user expect auth 1 and the others 0.
struct ProxyCase {
   // Null means the variable is not set at all.
   const char *env;
   const char *proxy;
   SkiffProxyType type;
   SkiffAuthType auth;
   const char *user;
   const char *password;
   // Unusable: the request fails at its start rather than going direct.
   bool refused = false;
};

// Empty because it only gives the test its parameter type; the rows come from the instantiation
// below.
class ProxyFromEnvironment : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyFromEnvironment, GivesTheDocumentedSettings)
{
   const ProxyCase &c = GetParam();
   // Must come before the request is created, since the variable is read during creation.
   EnvGuard env(c.env);
   SkiffRequest *r = Skiff_CreateRequest("http://h/", SKIFF_METHOD_GET, nullptr, nullptr, "");
   EXPECT_STREQ(r->options.proxy, c.proxy);
   EXPECT_EQ(r->options.proxyType, c.type);
   EXPECT_EQ(r->options.proxyAuthType, c.auth);
   if (c.user == nullptr) {
      EXPECT_EQ(r->options.proxyUserName, nullptr);
      EXPECT_EQ(r->options.proxyPassword, nullptr);
   } else {
      EXPECT_STREQ(r->options.proxyUserName, c.user);
      EXPECT_STREQ(r->options.proxyPassword, c.password);
   }
   // A refused value leaves the proxy empty, just like an unset variable. This flag alone tells
   // the two apart and keeps the request from going out directly.
   EXPECT_EQ(r->options.proxyRefused, c.refused);
   Skiff_FreeRequest(r);
}

// In "u:p:q@r@h" the last '@' ends the credentials and the first ':' ends the user, giving u,
// p:q@r and host h. The URL form is percent-decoded, so p%40ss becomes p@ss. A missing port
// becomes 80 for plain or http values, 443 for https and 1080 for SOCKS. The http prefix is
// removed, the others stay. Refused are ports such as 0 and 99999, an IPv6 address without
// brackets, a scheme in capitals, a path after the port and line breaks.
INSTANTIATE_TEST_SUITE_P(
   Values, ProxyFromEnvironment,
   ::testing::Values(ProxyCase{nullptr, "", 0, 0, nullptr, nullptr},
                     ProxyCase{"", "", 0, 0, nullptr, nullptr},
                     ProxyCase{"proxyhost", "proxyhost:80", 1, 0, nullptr, nullptr},
                     ProxyCase{"proxyhost:", "proxyhost:80", 1, 0, nullptr, nullptr},
                     ProxyCase{"proxyhost:3128", "proxyhost:3128", 1, 0, nullptr, nullptr},
                     ProxyCase{"u:p@h:3128", "h:3128", 1, 1, "u", "p"},
                     ProxyCase{"u:p:q@r@h", "h:80", 1, 1, "u", "p:q@r"},
                     ProxyCase{"[::1]:3128", "[::1]:3128", 1, 0, nullptr, nullptr},
                     ProxyCase{"http://h:3128", "h:3128", 1, 0, nullptr, nullptr},
                     ProxyCase{"http://h", "h:80", 1, 0, nullptr, nullptr},
                     ProxyCase{"http://u:p%40ss@h:3128/", "h:3128", 1, 1, "u", "p@ss"},
                     ProxyCase{"http://u@h:3128", "h:3128", 1, 1, "u", ""},
                     ProxyCase{"http://:p@h:3128", "h:3128", 1, 0, nullptr, nullptr},
                     ProxyCase{"http://[::1]:3128", "[::1]:3128", 1, 0, nullptr, nullptr},
                     ProxyCase{"https://u:p@h:8443", "https://h:8443", 1, 1, "u", "p"},
                     ProxyCase{"https://h", "https://h:443", 1, 0, nullptr, nullptr},
                     ProxyCase{"socks5://u:p@h:1081", "socks5://h:1081", 3, 1, "u", "p"},
                     ProxyCase{"socks5h://[::1]", "socks5h://[::1]:1080", 3, 0, nullptr, nullptr},
                     ProxyCase{"socks4a://h:9", "socks4a://h:9", 2, 0, nullptr, nullptr},
                     // Refused: nothing that does not parse as a proxy goes direct.
                     ProxyCase{":", "", 0, 0, nullptr, nullptr, true},
                     ProxyCase{"h:abc", "", 0, 0, nullptr, nullptr, true},
                     ProxyCase{"h:0", "", 0, 0, nullptr, nullptr, true},
                     ProxyCase{"h:99999999999999", "", 0, 0, nullptr, nullptr, true},
                     ProxyCase{"::1", "", 0, 0, nullptr, nullptr, true},
                     ProxyCase{"h/path:1", "", 0, 0, nullptr, nullptr, true},
                     ProxyCase{"HTTP://h:3128", "", 0, 0, nullptr, nullptr, true},
                     ProxyCase{"ftp://h:21", "", 0, 0, nullptr, nullptr, true},
                     ProxyCase{"socks5://h:1080/path", "", 0, 0, nullptr, nullptr, true},
                     ProxyCase{"http://h:3128\r\nX-Injected: 1", "", 0, 0, nullptr, nullptr, true},
                     ProxyCase{"h:3128\n", "", 0, 0, nullptr, nullptr, true},
                     ProxyCase{"http://[::1", "", 0, 0, nullptr, nullptr, true},
                     ProxyCase{"http://h:99999", "", 0, 0, nullptr, nullptr, true},
                     ProxyCase{"http://", "", 0, 0, nullptr, nullptr, true}));

TEST(Proxy, SetByTheCaller)
{
   // The request starts with a proxy and credentials from the environment, so the first call below
   // has something to clear.
   EnvGuard env("http://u:p@envproxy:1");
   LogCapture log;
   SkiffRequest *r = Skiff_CreateRequest("http://h/", SKIFF_METHOD_GET, nullptr, nullptr, "");
   // With type NONE the given host is ignored, and the user name from the environment must go as
   // well.
   Skiff_SetProxy(r, "ignored:1", SKIFF_PROXY_NONE);
   EXPECT_STREQ(r->options.proxy, "");
   EXPECT_EQ(r->options.proxyUserName, nullptr);
   // NULL is no proxy, never libcurl's own environment variables.
   Skiff_SetProxy(r, nullptr, SKIFF_PROXY_HTTP);
   EXPECT_STREQ(r->options.proxy, "");
   EXPECT_EQ(r->options.proxyType, SKIFF_PROXY_NONE);
   // Line breaks anywhere in the setting: refused, and the request fails
   // at its start; a later valid setting replaces the refusal.
   for (const char *bad : {"p:3128\r\nX-Injected: 1", "p:3128\n"}) {
      Skiff_SetProxy(r, bad, SKIFF_PROXY_HTTP);
      EXPECT_TRUE(r->options.proxyRefused);
      Skiff_SetProxyEx(r, "p:3128", SKIFF_PROXY_HTTP, SKIFF_AUTH_DIGEST, bad, "pw");
      EXPECT_TRUE(r->options.proxyRefused);
      Skiff_SetProxyEx(r, "p:3128", SKIFF_PROXY_HTTP, SKIFF_AUTH_DIGEST, "u", bad);
      EXPECT_TRUE(r->options.proxyRefused);
      // The good user name does not save the call: nothing of the refused password may be stored.
      EXPECT_EQ(r->options.proxyPassword, nullptr);
   }
   EXPECT_TRUE(log.Contains("Skiff_SetProxyEx: Refusing a proxy user name that contains CR or LF"));
   Skiff_SetProxy(r, "p:3128", SKIFF_PROXY_HTTP);
   EXPECT_FALSE(r->options.proxyRefused);
   // The authentication type is recorded even though the credentials are dropped for lack of a
   // password.
   Skiff_SetProxyEx(r, "p:1080", SKIFF_PROXY_SOCKS4, SKIFF_AUTH_BASIC, "u", nullptr);
   EXPECT_STREQ(r->options.proxy, "p:1080");
   EXPECT_EQ(r->options.proxyAuthType, SKIFF_AUTH_BASIC);
   EXPECT_EQ(r->options.proxyUserName, nullptr); // one credential alone is dropped
   Skiff_SetProxyEx(r, "p:3128", SKIFF_PROXY_HTTP, SKIFF_AUTH_DIGEST, "u", "pw");
   EXPECT_STREQ(r->options.proxyUserName, "u");
   EXPECT_STREQ(r->options.proxyPassword, "pw");
   // SOCKS5 + 1 is 4, the number the log must show. Unlike a line break, an unknown type leaves
   // the earlier proxy in force.
   Skiff_SetProxy(r, "q:1", SKIFF_PROXY_SOCKS5 + 1); // unknown type: refused, nothing changes
   EXPECT_STREQ(r->options.proxy, "p:3128");
   EXPECT_EQ(r->options.proxyType, SKIFF_PROXY_HTTP);
   EXPECT_TRUE(log.Contains("Unknown proxy type 4"));
   Skiff_SetProxy(nullptr, "x", 1);
   Skiff_SetProxyEx(nullptr, "x", 1, 1, "u", "p");
   Skiff_FreeRequest(r);
}

TEST(CookieJar, OneShotSettingsAndRefusals)
{
   EXPECT_EQ(Skiff_CreateCookieFile(nullptr), nullptr);
   SkiffCookieJar *jar = Skiff_CreateCookieJar();
   ASSERT_NE(jar, nullptr);
   // A jar in memory has a curl share and no file name. The file jar further down is the reverse,
   // with a name and no share.
   EXPECT_NE(jar->share, nullptr);
   EXPECT_EQ(jar->cookieFile, nullptr);
   Skiff_SetInitialCookie(jar, "first=1");
   // Only one initial cookie is held, so the second call replaces the first. The one with a line
   // break is refused and changes nothing.
   Skiff_SetInitialCookie(jar, "second=2");
   EXPECT_STREQ(jar->initialCookie, "second=2");
   Skiff_SetInitialCookie(jar, "a=1\r\nSet-Cookie: b=2");
   EXPECT_STREQ(jar->initialCookie, "second=2");
   Skiff_NewCookieSession(jar);
   EXPECT_TRUE(jar->newSession);
   Skiff_NewCookieSession(nullptr);
   Skiff_SetInitialCookie(nullptr, "x=1");
   Skiff_FreeCookieJar(jar);
   Skiff_FreeCookieJar(nullptr);

   SkiffCookieJar *file = Skiff_CreateCookieFile("/tmp/jar.txt");
   EXPECT_EQ(file->share, nullptr);
   EXPECT_STREQ(file->cookieFile, "/tmp/jar.txt");
   Skiff_FreeCookieJar(file);
}

TEST(Trace, MasksCredentialsAndCookies)
{
   // A header is masked from its colon to the line end, with eight stars whatever the length and
   // the ending kept. Direction counts: Authorization is masked when sent but not when received,
   // and Set-Cookie is masked when received. User info is masked from the first ':' to the last
   // '@' before the host, so "u:p:w@x@h" becomes "u:********@h". A colon and '@' inside a query
   // stay, and "a:@h" has no password to hide.
   struct Case {
      curl_infotype type;
      const char *in;
      const char *out;
   } cases[] = {
      {CURLINFO_HEADER_OUT,
       "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dTpw\r\nproxy-authorization: Basic x\r\n"
       "Cookie: s=secret\r\nAccept: */*\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: ********\r\nproxy-authorization: ********\r\n"
       "Cookie: ********\r\nAccept: */*\r\n\r\n"},
      {CURLINFO_HEADER_IN, "Set-Cookie: s=secret; Path=/\r\n", "Set-Cookie: ********\r\n"},
      {CURLINFO_HEADER_IN, "Authorization: echoed\r\n", "Authorization: echoed\r\n"},
      {CURLINFO_HEADER_OUT, "Cookie:\n", "Cookie: ********\n"},
      {CURLINFO_HEADER_OUT, "Cookie:x", "Cookie: ********"},
      {CURLINFO_TEXT, "Cookie: not a header here\n", "Cookie: not a header here\n"},
      // User info in any line, in every form libcurl or the library writes.
      {CURLINFO_TEXT, "Issue another request to this URL: 'http://u:pw1@h:1/p?q=a:b@c'\n",
       "Issue another request to this URL: 'http://u:********@h:1/p?q=a:b@c'\n"},
      {CURLINFO_TEXT, "Unsupported proxy syntax in 'u:pw2@h:3128'",
       "Unsupported proxy syntax in 'u:********@h:3128'"},
      {CURLINFO_TEXT, "via socks5://u:p:w@x@h:1080 and https://a:b@h\r\n",
       "via socks5://u:********@h:1080 and https://a:********@h\r\n"},
      {CURLINFO_HEADER_OUT, "GET http://u:pw3@h/ HTTP/1.1\r\n",
       "GET http://u:********@h/ HTTP/1.1\r\n"},
      {CURLINFO_TEXT, "mail user@example.org at 10:30, http://h:80/x, u@h\n",
       "mail user@example.org at 10:30, http://h:80/x, u@h\n"},
      {CURLINFO_TEXT, "a:@h", "a:@h"},
   };
   for (const Case &c : cases) {
      // The result is a new string that the caller must release with free.
      char *masked = SkiffTraceMaskHeaders(c.in, c.type);
      EXPECT_STREQ(masked, c.out) << c.in;
      free(masked);
   }
   // Only the part before the path is searched, so the '@' in "/path@x" is left alone. Text
   // without a scheme is masked too, as in the last row.
   struct UrlCase {
      const char *in;
      const char *out;
   } urls[] = {
      {"http://u:secret@h:1/p?q=a@b", "http://u:********@h:1/p?q=a@b"},
      {"http://u@h/", "http://u@h/"},
      {"http://h/path@x", "http://h/path@x"},
      {"http://a:b:c@d@h/", "http://a:********@h/"},
      {"not a url:pw@x", "not a url:********@x"},
   };
   for (const UrlCase &c : urls) {
      char *masked = SkiffTraceMaskUrl(c.in);
      EXPECT_STREQ(masked, c.out) << c.in;
      free(masked);
   }

   // Header names of the caller's, in both directions, until forgotten.
   EXPECT_TRUE(Skiff_AddTraceSecretHeader("X-Api-Key"));
   EXPECT_FALSE(Skiff_AddTraceSecretHeader("X-Bad: name"));
   EXPECT_FALSE(Skiff_AddTraceSecretHeader(""));
   for (curl_infotype type : {CURLINFO_HEADER_OUT, CURLINFO_HEADER_IN}) {
      char *masked = SkiffTraceMaskHeaders("x-api-key: k\r\nX-Other: v\r\n", type);
      EXPECT_STREQ(masked, "x-api-key: ********\r\nX-Other: v\r\n");
      free(masked);
   }
   // Null forgets the added names. The list outlives a single call, so leaving the name in would
   // affect later tests.
   EXPECT_TRUE(Skiff_AddTraceSecretHeader(nullptr));
   char *masked = SkiffTraceMaskHeaders("X-Api-Key: k\r\n", CURLINFO_HEADER_OUT);
   EXPECT_STREQ(masked, "X-Api-Key: k\r\n");
   free(masked);
}

TEST(Trace, OneLinePerEventWithLabels)
{
   LogCapture log;
   // The text fills only the start and the rest is zeros. The data event passes all 1024 bytes,
   // yet its log line must give the size and not the content.
   char data[1024] = "HTTP/1.1 200 OK\r\n";
   // Only the address is used: it is what the log prints as the request.
   int tag;
   SkiffDebugCallback(nullptr, CURLINFO_DATA_IN, data, 1024, &tag);
   SkiffDebugCallback(nullptr, CURLINFO_HEADER_IN, data, strlen(data), &tag);
   SkiffDebugCallback(nullptr, CURLINFO_END, data, 3, &tag);
   // 8 is one past CURLINFO_END, the last value libcurl defines, so the label has to fall back to
   // UNKNOWN and not read outside a table.
   SkiffDebugCallback(nullptr, static_cast<curl_infotype>(8), data, 4, &tag);
   char expected[200];
   snprintf(expected, sizeof expected, "Skiff: curl (DATA_IN) on request %p: 1024 bytes of data.\n",
            static_cast<void *>(&tag));
   // Asserted, not just expected, because the lines are indexed below.
   ASSERT_EQ(log.lines.size(), 4u);
   EXPECT_EQ(log.lines[0], expected);
   // The header text brings its own line end and the log adds another, hence "\r\n\n".
   snprintf(expected, sizeof expected,
            "Skiff: curl (HEADER_IN) on request %p: HTTP/1.1 200 OK\r\n\n",
            static_cast<void *>(&tag));
   EXPECT_EQ(log.lines[1], expected);
   EXPECT_NE(log.lines[2].find("(END)"), std::string::npos);
   EXPECT_NE(log.lines[2].find("3 bytes of data."), std::string::npos);
   EXPECT_NE(log.lines[3].find("(UNKNOWN)"), std::string::npos);
}

} // namespace

namespace {

TEST(SockOpts, SendBufferLeftToTheKernelNoDelayOnlyWithTheFlag)
{
   // The two rounds differ only in the flag, so any difference in TCP_NODELAY comes from it.
   for (uint32_t flags : {0u, static_cast<uint32_t>(SKIFF_REQUEST_TCP_NODELAY)}) {
      SkiffRequest *r = Skiff_CreateRequestEx("http://h/", SKIFF_METHOD_GET, flags, nullptr,
                                              nullptr, nullptr, nullptr, nullptr);
      // The socket is never connected; its options can be set and read without that.
      int s = socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_GE(s, 0);
      int untouched = 0;
      socklen_t len = sizeof untouched;
      // The default size differs between systems, so it is read first and compared later, not
      // written as a number.
      getsockopt(s, SOL_SOCKET, SO_SNDBUF, &untouched, &len);
      EXPECT_EQ(SkiffSetSockOpts(r, s, CURLSOCKTYPE_IPCXN), CURL_SOCKOPT_OK);
      int value = 0;
      getsockopt(s, SOL_SOCKET, SO_SNDBUF, &value, &len);
      EXPECT_EQ(value, untouched); // left to the kernel, which grows it as needed
      getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &value, &len);
      // Any nonzero value means the option is on, so both sides are reduced to true or false
      // before comparing.
      EXPECT_EQ(value != 0, flags != 0);
      close(s);
      Skiff_FreeRequest(r);
   }
   LogCapture log;
   SkiffRequest *r = Skiff_CreateRequest("http://h/", SKIFF_METHOD_GET, nullptr, nullptr, "");
   // -1 is not a valid descriptor, so setting an option fails with error 9, EBADF on Linux, and
   // the callback must tell libcurl to give up the connection.
   EXPECT_EQ(SkiffSetSockOpts(r, -1, CURLSOCKTYPE_IPCXN), CURL_SOCKOPT_ERROR);
   EXPECT_TRUE(log.Contains("Skiff: SkiffSetSockOpts: Failed to set send buffer size (err: 9).\n"))
      << log.All();
   Skiff_FreeRequest(r);
}

} // namespace
