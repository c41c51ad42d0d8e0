// Bandwidth limits for all transfers together: the run takes about as
// long as the limit says.
#include <gtest/gtest.h>

#include <memory>

#include "fixtures.h"
#include "tool_helpers.h"

using namespace skiff_test;
using namespace skiff_tool_test;

namespace {

TEST(Limits, RunsTakeAsLongAsTheirRateLimitSays)
{
   Nginx server(NginxConfig().standardLocations());
   ScratchDir dir("skiff-tool");
   std::string sha = server.writePatternFile("three.bin", 3u << 20, 5);
   writePatternFile(dir.file("up.bin"), 2u << 20, 6);
   struct Case {
      const char *name;
      std::vector<std::string> args;
      double expectedSeconds;
   } cases[] = {
      // Two files of 3 MiB at 2 MiB/s together.
      {"download",
       {"--limit-rate", "2M", "-o", dir.file("a"), "-o", dir.file("b"), server.url("/three.bin"),
        server.url("/three.bin")},
       3.0},
      // 2 MiB at 512k/s.
      {"upload",
       {"--limit-upload", "512k", "-T", dir.file("up.bin"), "-H", "Expect:", "-o", dir.file("sunk"),
        server.url("/sink")},
       4.0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      SkiffRun run = runSkiff(c.args);
      ASSERT_EQ(run.exitCode, 0) << run.output;
      // The throttle holds from the first byte to within a tenth of the
      // limit (and one read): never below 0.9 of the time, 0.8 with margin.
      EXPECT_GT(run.seconds, 0.8 * c.expectedSeconds) << run.output;
      EXPECT_LT(run.seconds, 2.0 * c.expectedSeconds) << run.output;
   }
   EXPECT_EQ(sha256OfFile(dir.file("a")), sha);
   EXPECT_EQ(sha256OfFile(dir.file("b")), sha);
   EXPECT_EQ(readFile(dir.file("sunk")).rfind("ok ", 0), 0u);
}

} // namespace
