#include <gtest/gtest.h>

#include "curl_fetch.h"
#include "fixtures.h"

namespace skiff_test {
namespace {

// Drops blanks and newlines everywhere, inside string values too, so the expected fragments must
// contain neither. `"probe": "1"` becomes `"probe":"1"`.
std::string squash(const std::string &json)
{
   std::string out;
   for (char ch : json) {
      if (ch != ' ' && ch != '\n') out += ch;
   }
   return out;
}

TEST(Httpbin, EndpointsAnswerAsDocumented)
{
   const Httpbin &bin = sharedHttpbin();
   EXPECT_FALSE(bin.tls());
   struct Case {
      const char *path;
      FetchOptions options;
      long status;
      const char *bodyPart;
   };
   auto withBody = [](const char *method, std::string body) {
      FetchOptions o;
      o.method = method;
      o.hasBody = true;
      o.body = std::move(body);
      // curl labels a POST body as form data by default, which httpbin parses into "form". Sent as
      // text/plain, the body comes back under "data", where the rows look for it.
      o.headers = {"Content-Type: text/plain"};
      return o;
   };
   // Takes any callable that edits a FetchOptions, so a table row can set just the options it
   // needs in place.
   auto with = [](auto change) {
      FetchOptions o;
      change(o);
      return o;
   };
   const Case cases[] = {
      {"/get?probe=1", {}, 200, "\"probe\":\"1\""},
      {"/post", withBody("POST", "posted-body"), 200, "\"data\":\"posted-body\""},
      {"/put", withBody("PUT", "put-body"), 200, "\"data\":\"put-body\""},
      {"/delete", with([](FetchOptions &o) { o.method = "DELETE"; }), 200, "\"url\""},
      {"/headers", with([](FetchOptions &o) { o.headers = {"X-Probe: seen"}; }), 200,
       "\"X-Probe\":\"seen\""},
      {"/status/418", {}, 418, ""},
      {"/redirect/3", with([](FetchOptions &o) { o.follow = true; }), 200, "\"url\""},
      {"/redirect-to?url=/get&status_code=307", {}, 307, ""},
      {"/basic-auth/u/p", with([](FetchOptions &o) { o.userPassword = "u:p"; }), 200,
       "\"authenticated\":true"},
      {"/basic-auth/u/p", with([](FetchOptions &o) { o.userPassword = "u:bad"; }), 401, ""},
      {"/digest-auth/auth/u/p", with([](FetchOptions &o) {
          o.userPassword = "u:p";
          o.httpAuth = CURLAUTH_DIGEST;
       }),
       200, "\"authenticated\":true"},
      {"/response-headers?X-Made-Up=yes", {}, 200, "\"X-Made-Up\":\"yes\""},
      {"/cookies", with([](FetchOptions &o) { o.headers = {"Cookie: k=v"}; }), 200, "\"k\":\"v\""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.path);
      FetchResult r = fetch(bin.url(c.path), c.options);
      // A transport failure ends the whole test, as status and body would mean nothing; a wrong
      // status only marks its row and the loop goes on.
      ASSERT_EQ(r.code, CURLE_OK) << r.error;
      EXPECT_EQ(r.status, c.status);
      // httpbin's JSON may or may not be pretty-printed.
      EXPECT_NE(squash(r.body).find(c.bodyPart), std::string::npos) << r.body;
   }

   // The redirect is not followed, so the 302 and its Set-Cookie header stay visible.
   FetchResult setCookie = fetch(bin.url("/cookies/set?k=v"));
   EXPECT_EQ(setCookie.status, 302);
   EXPECT_NE(setCookie.header("Set-Cookie").find("k=v"), std::string::npos) << setCookie.headers;

   EXPECT_EQ(fetch(bin.url("/bytes/1000")).body.size(), 1000u);
   FetchResult streamed = fetch(bin.url("/stream-bytes/5000"));
   EXPECT_EQ(streamed.body.size(), 5000u);
   EXPECT_EQ(streamed.header("Transfer-Encoding"), "chunked");
   FetchResult delayed = fetch(bin.url("/delay/1"));
   EXPECT_EQ(delayed.status, 200);
   // Just under the nominal second, so that small timer differences do not fail the test.
   EXPECT_GE(delayed.seconds, 0.9);
   FetchResult drip = fetch(bin.url("/drip?numbytes=5&duration=1&delay=0"));
   EXPECT_EQ(drip.body, "*****");
   // The five stars are spread over about a second; half of that is enough to tell a paced body
   // from one sent at once.
   EXPECT_GE(drip.seconds, 0.5);
}

TEST(Httpbin, ServesHttpsAndStops)
{
   const TestCerts &certs = TestCerts::get();
   HttpbinOptions options;
   options.certFile = certs.serverCert;
   options.keyFile = certs.serverKey;
   auto bin = std::make_unique<Httpbin>(options);
   EXPECT_EQ(bin->baseUrl().rfind("https://127.0.0.1:", 0), 0u);
   FetchOptions tls;
   tls.caFile = certs.caFile;
   FetchResult r = fetch(bin->url("/get"), tls);
   ASSERT_EQ(r.code, CURLE_OK) << r.error;
   EXPECT_EQ(r.status, 200);

   pid_t pid = bin->pid();
   int port = bin->port();
   const int sid = sessionOf(pid);
   EXPECT_TRUE(sessionListensOn(sid, port));
   bin.reset();
   EXPECT_FALSE(processAlive(pid));
   EXPECT_FALSE(sessionListensOn(sid, port));

   HttpbinOptions half;
   half.certFile = certs.serverCert;
   EXPECT_THROW(Httpbin{half}, FixtureError);
}

} // namespace
} // namespace skiff_test
