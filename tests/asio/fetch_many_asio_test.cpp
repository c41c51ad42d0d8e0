// examples/fetch_many_asio run as a user would, against nginx: 100 URLs
// fetched by coroutines with at most 8 in flight, each answered once; a
// missing page makes the exit status 1.
//   skiff_example_fetch_many_asio_test PROGRAM
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "nginx_server.h"
#include "support_util.h"

namespace {

const char *program = nullptr;

TEST(FetchManyAsio, HundredUrlsAtMostEightInFlight)
{
   skiff_test::NginxConfig config;
   for (int i = 0; i < 100; i++)
      config.file("f/" + std::to_string(i) + ".txt", std::string(i, 'x'));
   skiff_test::Nginx server(config);
   std::vector<std::string> argv = {program, "-j", "8"};
   for (int i = 0; i < 100; i++) argv.push_back(server.url("/f/" + std::to_string(i) + ".txt"));
   auto run = skiff_test::runCommand(argv);
   ASSERT_FALSE(run.timedOut);
   EXPECT_EQ(run.exitCode, 0) << run.output;
   // Each URL answered once, with its own body.
   for (int i = 0; i < 100; i++) {
      const std::string line = server.url("/f/" + std::to_string(i) + ".txt") + ": HTTP 200, " +
                               std::to_string(i) + " bytes\n";
      const size_t at = run.output.find(line);
      ASSERT_NE(at, std::string::npos) << line << run.output;
      EXPECT_EQ(run.output.find(line, at + 1), std::string::npos) << "twice: " << line;
   }
   std::smatch m;
   ASSERT_TRUE(std::regex_search(run.output, m,
                                 std::regex("100 URLs, 0 failed, at most ([0-9]+) in flight")))
      << run.output;
   const int most = std::stoi(m[1]);
   EXPECT_GE(most, 1);
   EXPECT_LE(most, 8);

   auto missing = skiff_test::runCommand({program, server.url("/f/1.txt"), server.url("/none")});
   EXPECT_EQ(missing.exitCode, 1) << missing.output;
   EXPECT_NE(missing.output.find("2 URLs, 1 failed"), std::string::npos) << missing.output;
}

} // namespace

int main(int argc, char **argv)
{
   ::testing::InitGoogleTest(&argc, argv);
   if (argc != 2) {
      fprintf(stderr, "usage: %s PROGRAM\n", argv[0]);
      return 2;
   }
   program = argv[1];
   return RUN_ALL_TESTS();
}
