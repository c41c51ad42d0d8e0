// Request bodies streamed from files or given as text, and the methods.
#include <gtest/gtest.h>

#include <memory>

#include "fixtures.h"
#include "tool_helpers.h"

using namespace skiff_test;
using namespace skiff_tool_test;

namespace {

// Runs the skiff command with different bodies, methods and headers against one nginx, and judges
// it by its exit code, its output and the files it writes. The server is started once for the
// suite and shared by the tests, while each test has a scratch directory object of its own. The
// /echo, /method and /headers locations answer with what the request carried, so the client's
// output shows what reached the server.
class Uploads : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      server = std::make_unique<Nginx>(NginxConfig().standardLocations());
   }
   static void TearDownTestSuite() { server.reset(); }

   static inline std::unique_ptr<Nginx> server;
   ScratchDir dir{"skiff-tool"};
};

TEST_F(Uploads, FileBodiesAreStreamedAndEchoedBackIntact)
{
   // 6 MiB: well past any single buffer on the way.
   std::string sha = writePatternFile(dir.file("body.bin"), 6u << 20, 7);
   struct Case {
      const char *option;
      std::string value;
   } cases[] = {{"-T", dir.file("body.bin")}, {"--data-binary", "@" + dir.file("body.bin")}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.option);
      // Removes the first case's download, so that the second cannot pass on a file left behind.
      removeTree(dir.file("echoed"));
      SkiffRun run = runSkiff(
         {c.option, c.value, "-H", "Expect:", "-o", dir.file("echoed"), server->url("/echo")});
      ASSERT_EQ(run.exitCode, 0) << run.output;
      EXPECT_EQ(sha256OfFile(dir.file("echoed")), sha);
      // This run has no -q because the summary is checked too: 6u << 20 is 6291456 bytes, shown as
      // 6.00 MiB.
      EXPECT_NE(run.output.find("sent 6.00 MiB"), std::string::npos) << run.output;
   }
}

TEST_F(Uploads, TextBodyIsSentAsGiven)
{
   SkiffRun run = runSkiff({"-q", "-d", "name=skiff&x=1 2", server->url("/echo")});
   EXPECT_EQ(run.exitCode, 0);
   // Standard output and error arrive interleaved, so equality also shows that -q leaves nothing
   // but the body.
   EXPECT_EQ(run.output, "name=skiff&x=1 2");
}

TEST_F(Uploads, MethodFollowsTheOptions)
{
   writeFile(dir.file("small"), "abc");
   struct Case {
      std::vector<std::string> args;
      const char *method;
   } cases[] = {
      {{}, "GET"},
      {{"-d", "x"}, "POST"},
      {{"--data-binary", "@" + dir.file("small")}, "POST"},
      {{"-T", dir.file("small")}, "PUT"},
      {{"-X", "put", "-d", "x"}, "PUT"},
      {{"-X", "DELETE"}, "DELETE"},
      {{"-X", "POST"}, "POST"},
   };
   for (const Case &c : cases) {
      std::vector<std::string> args = c.args;
      // The option goes first and the URL last, so the empty case runs with just -q and the URL.
      args.insert(args.begin(), "-q");
      args.push_back(server->url("/method"));
      SkiffRun run = runSkiff(args);
      EXPECT_EQ(run.exitCode, 0) << run.output;
      EXPECT_EQ(run.output, c.method) << describeCommand(args);
   }
}

TEST_F(Uploads, HeadPrintsTheResponseHeaders)
{
   SkiffRun run = runSkiff({"-q", "-X", "HEAD", server->url("/hello.txt")});
   EXPECT_EQ(run.exitCode, 0);
   // The printed headers end in a bare newline, unlike the CRLF lines that /headers sends back.
   EXPECT_NE(run.output.find("Content-Length: 17\n"), std::string::npos) << run.output;
   EXPECT_EQ(run.output.find("Hello from nginx"), std::string::npos) << run.output;
}

TEST_F(Uploads, ExtraHeadersReachTheServer)
{
   SkiffRun run = runSkiff({"-q", "-H", "X-Skiff-One: 1", "-H", "X-Skiff-Two: two words", "-A",
                            "tester/2", server->url("/headers")});
   EXPECT_EQ(run.exitCode, 0);
   EXPECT_NE(run.output.find("X-Skiff-One: 1\r\n"), std::string::npos) << run.output;
   EXPECT_NE(run.output.find("X-Skiff-Two: two words\r\n"), std::string::npos) << run.output;
   EXPECT_NE(run.output.find("User-Agent: tester/2\r\n"), std::string::npos) << run.output;
}

} // namespace
