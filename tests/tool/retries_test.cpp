// --retry: transient failures are tried again, resumed where the server
// allows it, after the wait a Retry-After asks for.
#include <gtest/gtest.h>
#include <unistd.h>

#include "fixtures.h"
#include "tool_helpers.h"

using namespace skiff_test;
using namespace skiff_tool_test;

namespace {

// The body that the first test cuts at byte 40000. Its bytes are fixed by size and seed, so a
// resumed file can be compared as a whole.
const std::string kBody = patternBytes(100000, 7);

// Builds the head of an answer up to and including the blank line. Each line in more must bring
// its own CR LF: head(404, "Content-Length: 0\r\n") ends in two CR LF pairs, and a body can be
// appended directly.
std::string head(int status, const std::string &more)
{
   return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + more + "\r\n";
}

// The same two broken attempts come before each kind of third answer, so the tool has to join a
// partial body to what it has and also start over when it gets all of it.
TEST(Retries, ResetsAreRetriedAndTheBytesArriveIntact)
{
   // The first attempt breaks after 40,000 bytes, the second at once; the
   // third answers the range it is asked for, or the whole body again.
   const std::string full = head(200, "Content-Length: 100000\r\nAccept-Ranges: bytes\r\n") + kBody;
   // Bytes 40000 to 99999 inclusive are 60000 bytes, which is what substr(40000) leaves of the
   // 100000.
   const std::string rest =
      head(206, "Content-Length: 60000\r\nContent-Range: bytes 40000-99999/100000\r\n") +
      kBody.substr(40000);
   struct Case {
      const char *what;
      std::string third;
   } cases[] = {
      {"resumed", rest},
      {"sent again whole", full},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ScratchDir dir("skiff-tool");
      // The scripts serve one connection each, in order, and the last argument answers whatever
      // comes after them: a fourth request would get the 500. The cut is counted from the end of
      // full, so the whole head and 40000 body bytes go out whatever the head's length. They are
      // flushed before the reset, which could otherwise overtake them.
      ScriptedServer
         server({Script().readRequest().send(full.substr(0, full.size() - 60000)).flush().reset(),
                 Script().readRequest().reset(), Script().readRequest().send(c.third)},
                Script().readRequest().respond(500, "too many"));
      // Three retries allow four attempts, one more than the scripts need, so the run doesn't end
      // for want of attempts.
      SplitRun run = runSkiffSplit({"--json", "--retry", "3", "--retry-delay", "0.1", "-o",
                                    dir.file("out"), server.url("/file")});
      EXPECT_EQ(run.exitCode, 0) << run.err;
      // If the whole body were appended to the 40000 bytes already written, the file would have
      // 140000 bytes.
      EXPECT_TRUE(readFile(dir.file("out")) == kBody);
      std::vector<nlohmann::json> report = parseJsonLines(run.out);
      ASSERT_EQ(report.size(), 2u) << run.out;
      // The first try counts too: one and two retries.
      EXPECT_EQ(report[0]["attempts"], 3);
      EXPECT_EQ(report[0]["result"], "ok");
      EXPECT_EQ(report[0]["size"], kBody.size());
      std::vector<std::string> requests = server.requests();
      // Guards the indexing below, and shows that the 500 was never asked for.
      ASSERT_EQ(requests.size(), 3u);
      EXPECT_EQ(requests[0].find("Range:"), std::string::npos) << requests[0];
      // Both retries ask for what the first attempt did not write.
      EXPECT_NE(requests[1].find("Range:bytes=40000-"), std::string::npos) << requests[1];
      // The second attempt brought no bytes, so the offset is still 40000.
      EXPECT_NE(requests[2].find("Range:bytes=40000-"), std::string::npos) << requests[2];
      EXPECT_NE(run.err.find("(3 attempts)"), std::string::npos) << run.err;
   }
}

// Each status is answered once with a one-second Retry-After and then with success, and the time
// the run took tells which wait was used.
TEST(Retries, RetryAfterIsWaitedInsteadOfTheBackOff)
{
   // With a first delay of 30 s the back-off would wait 15 s at least.
   for (int status : {429, 503}) {
      SCOPED_TRACE(status);
      ScratchDir dir("skiff-tool");
      ScriptedServer server({Script().readRequest().respond(status, "busy", {"Retry-After: 1"})},
                            Script().readRequest().respond(200, "fine"));
      // The timeout is longer than the delay, so a run that waited for the back-off could still
      // finish and fail on its time below.
      SplitRun run = runSkiffSplit({"--json", "--retry", "2", "--retry-delay", "30", "-o",
                                    dir.file("out"), server.url("/x")},
                                   std::chrono::seconds(40));
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(readFile(dir.file("out")), "fine");
      // The wait may not be cut short of the second asked for; the upper bound stays below the 15
      // s of the shortest back-off.
      EXPECT_GE(run.seconds, 1.0);
      EXPECT_LT(run.seconds, 12.0);
      EXPECT_EQ(server.requests().size(), 2u);
      std::vector<nlohmann::json> report = parseJsonLines(run.out);
      ASSERT_FALSE(report.empty());
      EXPECT_EQ(report[0]["attempts"], 2);
   }
}

// Every attempt at a case gets the same answer, so the number of requests alone shows whether the
// status was retried. With --retry 2 a retried case makes 1 + 2 = 3 attempts.
TEST(Retries, OnlyTransientFailuresAreRetriedAndTheLastAnswerCounts)
{
   struct Case {
      std::string answer; // of every attempt
      int code;
      // Checked against both the requests the server saw and the count in the report.
      size_t attempts;
   } cases[] = {
      {head(404, "Content-Length: 0\r\n"), 1, 1},
      {head(501, "Content-Length: 0\r\n"), 1, 1},
      {head(502, "Content-Length: 0\r\n"), 1, 3},
      // A server that waits longer than is worth waiting for.
      {head(429, "Content-Length: 0\r\nRetry-After: 86400\r\n"), 1, 1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.answer);
      ScratchDir dir("skiff-tool");
      ScriptedServer server(Script().readRequest().send(c.answer));
      SplitRun run = runSkiffSplit({"--json", "--retry", "2", "--retry-delay", "0.05", "-o",
                                    dir.file("out"), server.url("/")});
      EXPECT_EQ(run.exitCode, c.code) << run.err;
      EXPECT_EQ(server.requests().size(), c.attempts);
      std::vector<nlohmann::json> report = parseJsonLines(run.out);
      ASSERT_FALSE(report.empty());
      EXPECT_EQ(report[0]["attempts"], c.attempts);
   }
}

} // namespace

namespace {

// Nothing is expected to listen on a port just found free, so the connection is refused at once
// and the run soon sits in its first wait.
TEST(Retries, AnInterruptDuringAWaitEndsTheRunAtOnce)
{
   ScratchDir dir("skiff-tool");
   std::string refused = "http://127.0.0.1:" + std::to_string(freePort()) + "/";
   bool sent = false;
   SkiffRun run =
      runSkiffOnPty({"--json", "--retry", "5", "--retry-delay", "20", "-o", dir.file("out"),
                     refused},
                    std::chrono::seconds(30), [&](int master, const std::string &soFar) {
                       // The callback gets all output so far on each call, so the text would match
                       // again and again; the flag makes it one Ctrl-C. The 6 is the first try and
                       // five retries.
                       if (!sent && soFar.find("attempt 2 of 6") != std::string::npos) {
                          sent = true;
                          // Byte 3 is Ctrl-C: the terminal turns it into SIGINT for the process in
                          // its foreground.
                          ASSERT_EQ(write(master, "\x03", 1), 1);
                       }
                    });
   ASSERT_TRUE(sent) << run.output;
   // 128 + 2, SIGINT. A process killed by the signal would give the same number, so the JSON line
   // checked below is what shows that the tool ended in order and reported.
   EXPECT_EQ(run.exitCode, 130) << run.output;
   // Well short of the 20 s delay, so the wait was broken off and not sat out.
   EXPECT_LT(run.seconds, 8);
   EXPECT_NE(run.output.find("\"result\":\"interrupted\""), std::string::npos) << run.output;
}

} // namespace

namespace {

// The first connection is reset after the request was read, so the upload has to begin again from
// the start of the file.
TEST(Retries, AnUploadIsSentWholeAgain)
{
   ScratchDir dir("skiff-tool");
   const std::string body = patternBytes(300000, 9);
   writeFile(dir.file("up.bin"), body);
   ScriptedServer server({Script().readRequest().reset()},
                         Script().readRequest().respond(201, "stored"));
   SplitRun run = runSkiffSplit({"--retry", "1", "--retry-delay", "0.05", "-T", dir.file("up.bin"),
                                 "-H", "Expect:", "-o", dir.file("out"), server.url("/up")});
   EXPECT_EQ(run.exitCode, 0) << run.err;
   EXPECT_EQ(readFile(dir.file("out")), "stored");
   std::vector<std::string> requests = server.requests();
   ASSERT_EQ(requests.size(), 2u);
   for (const std::string &request : requests) {
      // The head comes before the body, so a full request is longer than the body. This also keeps
      // the subtraction below from wrapping around.
      ASSERT_GT(request.size(), body.size());
      // Only the tail is compared, as the length of the head isn't fixed. Both requests must end
      // with all 300000 bytes.
      EXPECT_TRUE(request.compare(request.size() - body.size(), body.size(), body) == 0);
   }
}

} // namespace
