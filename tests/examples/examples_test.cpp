// Every program of examples/ run as a user would, against nginx: each
// prints one line per URL and exits 0 when every URL answered 2xx, 1 when
// one did not (here a missing page).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nginx_server.h"
#include "support_util.h"

namespace {

using skiff_test::Nginx;
using skiff_test::NginxConfig;

// Runs the example programs as child processes against one nginx shared by the suite, with the
// program's path as the test parameter. A program is run once with good URLs and once with a
// missing page, and its exit code and output are compared.
class Examples : public ::testing::TestWithParam<const char *> {
protected:
   static void SetUpTestSuite()
   {
      server = new Nginx(NginxConfig().file("page.txt", "one page\n"));
   }
   static void TearDownTestSuite()
   {
      delete server;
      server = nullptr;
   }
   static Nginx *server;
};

Nginx *Examples::server = nullptr;

TEST_P(Examples, FetchesEveryUrlAndTellsWhichFailed)
{
   const std::string page = server->url("/page.txt"), missing = server->url("/missing");
   // The same page twice, so more than one URL is handled in the run that must exit 0.
   auto all = skiff_test::runCommand({GetParam(), page, page});
   ASSERT_FALSE(all.timedOut);
   EXPECT_EQ(all.exitCode, 0) << all.output;
   auto some = skiff_test::runCommand({GetParam(), page, missing});
   EXPECT_EQ(some.exitCode, 1) << some.output;
   // "one page" and its newline make the 9 bytes; the good URL must still be reported when the
   // other fails.
   EXPECT_NE(some.output.find(page + ": ok, HTTP 200, 9 bytes"), std::string::npos) << some.output;
   EXPECT_NE(some.output.find(missing + ": "), std::string::npos) << some.output;
   EXPECT_NE(some.output.find(", HTTP 404, "), std::string::npos) << some.output;
}

INSTANTIATE_TEST_SUITE_P(EachProgram, Examples, ::testing::Values(SKIFF_EXAMPLES),
                         [](const auto &info) {
                            std::string name = info.param;
                            // Keeps what follows the last slash. Without a slash, npos + 1 wraps
                            // to 0 and the whole name stays.
                            name = name.substr(name.find_last_of('/') + 1);
                            for (char &c : name) {
                               // Test names may not hold characters such as '-' or '.', so
                               // fetch-all becomes fetch_all. The cast matters because isalnum is
                               // undefined for negative values.
                               if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                            }
                            return name;
                         });

} // namespace
