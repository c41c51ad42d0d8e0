// On a terminal: live progress lines drawn over each other, cleaned up
// before the summary, and a password asked for without echo.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <regex>

#include "fixtures.h"
#include "tool_helpers.h"

using namespace skiff_test;
using namespace skiff_tool_test;

namespace {

TEST(Terminal, LiveProgressLinesThenTheSummary)
{
   Nginx server(NginxConfig().standardLocations());
   ScratchDir dir("skiff-tool");
   std::string sha = server.writePatternFile("two.bin", 2u << 20, 9);
   // 4 MiB at 2 MiB/s: about two seconds of progress.
   SkiffRun run = runSkiffOnPty({"--limit-rate", "2M", "-o", dir.file("a"), "-o", dir.file("b"),
                                 server.url("/two.bin"), server.url("/two.bin")},
                                std::chrono::seconds(30));
   ASSERT_EQ(run.exitCode, 0) << run.output;
   EXPECT_EQ(sha256OfFile(dir.file("a")), sha);
   EXPECT_EQ(sha256OfFile(dir.file("b")), sha);

   const std::string &out = run.output;
   // A line per transfer with its share, and the total.
   std::regex line(R"(\x1b\[2K\[1\] a +[0-9.]+ [KM]iB / 2\.00 MiB +[0-9]+% +[0-9.]+ [KM]?i?B/s)");
   std::regex total(R"(\x1b\[2Ktotal 0/2 done +[0-9.]+ [KM]iB / 4\.00 MiB +[0-9]+%)");
   EXPECT_TRUE(std::regex_search(out, line)) << out;
   EXPECT_TRUE(std::regex_search(out, total)) << out;
   // Redrawn in place: the cursor goes back up over the three lines.
   EXPECT_NE(out.find("\x1b[3A"), std::string::npos);
   // Not more than ten redraws a second.
   size_t redraws = 0;
   for (size_t at = out.find("\x1b[3A"); at != std::string::npos;
        at = out.find("\x1b[3A", at + 1)) {
      redraws++;
   }
   EXPECT_GE(redraws, 5u);
   EXPECT_LE(redraws, 10 * run.seconds + 2);
   // The block is erased before the summary, which comes last.
   size_t summary = out.find("Summary:");
   ASSERT_NE(summary, std::string::npos) << out;
   EXPECT_NE(out.rfind("\x1b[J", summary), std::string::npos);
   EXPECT_EQ(out.find("\x1b[2K", summary), std::string::npos);
   EXPECT_NE(out.find("2 transfers: 2 ok", summary), std::string::npos) << out;
}

TEST(Terminal, CtrlCStopsEverythingAndStillSummarises)
{
   Nginx server(NginxConfig().standardLocations());
   ScratchDir dir("skiff-tool");
   server.writePatternFile("eight.bin", 8u << 20, 4);
   bool sent = false;
   // 16 MiB at 1 MiB/s would take 16 s; Ctrl-C comes once progress shows.
   SkiffRun run =
      runSkiffOnPty({"--limit-rate", "1M", "-o", dir.file("a"), "-o", dir.file("b"),
                     server.url("/eight.bin"), server.url("/eight.bin")},
                    std::chrono::seconds(30), [&](int master, const std::string &soFar) {
                       if (!sent && soFar.find("total 0/2 done") != std::string::npos) {
                          sent = true;
                          ASSERT_EQ(write(master, "\x03", 1), 1);
                       }
                    });
   ASSERT_TRUE(sent) << run.output;
   EXPECT_EQ(run.exitCode, 130) << run.output;
   EXPECT_LT(run.seconds, 10);
   size_t summary = run.output.find("Summary:");
   ASSERT_NE(summary, std::string::npos) << run.output;
   EXPECT_NE(run.output.find("2 transfers: 0 ok, 0 HTTP errors, 0 failed, 2 interrupted", summary),
             std::string::npos)
      << run.output;
   EXPECT_NE(run.output.find("interrupted", summary), std::string::npos);
   // What arrived stays, ready for -C -.
   EXPECT_TRUE(fileExists(dir.file("a")));
   EXPECT_LT(readFile(dir.file("a")).size(), 8u << 20);
}

// One body for the terminal is all the terminal shows, as with curl.
TEST(Terminal, ASingleBodyOnTheTerminalComesAlone)
{
   Nginx server(NginxConfig().standardLocations());
   SkiffRun run = runSkiffOnPty({server.url("/hello.txt")}, std::chrono::seconds(60));
   EXPECT_EQ(run.exitCode, 0) << run.output;
   EXPECT_EQ(run.output, "Hello from nginx\r\n");
   // A failure is still told.
   SkiffRun missing = runSkiffOnPty({server.url("/missing")}, std::chrono::seconds(60));
   EXPECT_EQ(missing.exitCode, 1);
   EXPECT_NE(missing.output.find("HTTP 404"), std::string::npos) << missing.output;
   EXPECT_EQ(missing.output.find("Summary"), std::string::npos) << missing.output;
}

// The password prompt, answered at the prompt or typed ahead of it (written
// to the terminal before skiff has printed anything).  What the design
// guarantees: an answer given once the prompt shows is not echoed, and an
// answer typed ahead is not thrown away.  Typed-ahead input may be echoed by
// the terminal itself when it arrives before skiff turns echo off, so that
// case asserts only that it is used.
struct PasswordCase {
   const char *name;
   bool typedAhead;
};

void PrintTo(const PasswordCase &c, std::ostream *os)
{
   *os << c.name;
}

class Password : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(Password, IsAskedForWithoutEchoAndNeverLost)
{
   Nginx server(NginxConfig().standardLocations());
   const std::string prompt = "Enter password for user 'skiff': ";
   const bool ahead = GetParam().typedAhead;
   bool answered = ahead;
   SkiffRun run = runSkiffOnPty(
      {"-u", "skiff", server.url("/auth/who")}, std::chrono::seconds(60),
      [&](int master, const std::string &soFar) {
         if (!answered && soFar.find(prompt) != std::string::npos) {
            answered = true;
            ASSERT_EQ(write(master, "secret\n", 7), 7);
         }
      },
      ahead ? "secret\n" : "");
   ASSERT_FALSE(run.timedOut) << run.output;
   EXPECT_TRUE(answered) << run.output;
   EXPECT_EQ(run.exitCode, 0) << run.output;
   size_t shown = run.output.find(prompt);
   ASSERT_NE(shown, std::string::npos) << run.output;
   EXPECT_NE(run.output.find("authenticated as skiff", shown), std::string::npos) << run.output;
   if (!ahead) {
      EXPECT_EQ(run.output.find("secret"), std::string::npos) << run.output;
   }
}

INSTANTIATE_TEST_SUITE_P(Terminal, Password,
                         ::testing::Values(PasswordCase{"AtThePrompt", false},
                                           PasswordCase{"TypedAhead", true}),
                         [](const ::testing::TestParamInfo<PasswordCase> &info) {
                            return std::string(info.param.name);
                         });

} // namespace
