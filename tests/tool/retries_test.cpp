// --retry: transient failures are tried again, resumed where the server
// allows it, after the wait a Retry-After asks for.
#include <gtest/gtest.h>
#include <unistd.h>

#include "fixtures.h"
#include "tool_helpers.h"

using namespace skiff_test;
using namespace skiff_tool_test;

namespace {

// The 100,000 bytes are also written out by hand in the Content-Length and Content-Range headers
// of the scripts below, so the size cannot change alone. Tests that need a second version of the
// file use the same size with another seed, which makes the content the only difference between
// the two.
const std::string kBody = patternBytes(100000, 7);

// Builds the head of an answer up to and including the blank line. The argument more holds whole
// header lines, each ending in \r\n, because only the final empty line is added here: head(404,
// "Content-Length: 0\r\n") gives "HTTP/1.1 404 X\r\nContent-Length: 0\r\n\r\n". With more empty
// the result is still a complete head.
std::string head(int status, const std::string &more)
{
   return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + more + "\r\n";
}

// A transfer cut after 40,000 bytes of version A is tried again while the
// server may have changed the file to version B: whatever the server does,
// the output is one version whole, never A's head with B's tail.
TEST(Retries, AResumeNeverSplicesTwoVersionsOfAFile)
{
   const std::string a = kBody;
   // Same length as version A, so neither a size check nor the Content-Range total could tell the
   // two apart. Only the validator or the bytes themselves can.
   const std::string b = patternBytes(100000, 8);
   auto whole = [](const std::string &body, const std::string &validator) {
      return head(200, "Content-Length: 100000\r\nAccept-Ranges: bytes\r\n" + validator) + body;
   };
   // The answer to a resume at 40,000: Content-Range counts from 0 and includes both ends, so
   // 40000-99999 is 100,000 - 40,000 = 60,000 bytes, the length announced. Passing b here plays a
   // server that sends the tail of the new version although the client asked for the old one.
   auto rest = [](const std::string &body, const std::string &validator) {
      return head(206, "Content-Length: 60000\r\nContent-Range: bytes 40000-99999/100000\r\n" +
                          validator) +
             body.substr(40000);
   };
   const std::string etagA = "ETag: \"A\"\r\n";
   const std::string etagB = "ETag: \"B\"\r\n";
   const std::string dateA = "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n";
   const std::string dateB = "Last-Modified: Tue, 02 Jan 2024 00:00:00 GMT\r\n";
   struct Case {
      const char *what;
      std::string validatorA;         // sent with A
      // Two answers mean that the first is a 206 with the wrong validator, which must be dropped,
      // and the second is the whole body that replaces it.
      std::vector<std::string> later; // the answers after the cut, in order
      std::string expected;           // the output at the end
      const char *ifRange;            // in the second request ("" for no Range at all)
   } cases[] = {
      {"same ETag: resumed", etagA, {rest(a, etagA)}, a, "If-Range: \"A\""},
      {"new ETag, If-Range honoured", etagA, {whole(b, etagB)}, b, "If-Range: \"A\""},
      {"new ETag, If-Range ignored",
       etagA,
       {rest(b, etagB), whole(b, etagB)},
       b,
       "If-Range: \"A\""},
      {"new date, If-Range ignored",
       dateA,
       {rest(b, dateB), whole(b, dateB)},
       b,
       "If-Range: Mon, 01 Jan 2024 00:00:00 GMT"},
      {"no validator: from byte 0", "", {whole(b, "")}, b, ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ScratchDir dir("skiff-tool");
      const std::string first = whole(a, c.validatorA);
      const size_t cut = first.size() - a.size() + 40000; // the head and 40,000 bytes
      // The flush comes before the reset because a TCP reset can discard data still queued, and
      // the client must hold exactly 40,000 body bytes for the range in the next request to match.
      std::vector<Script> scripts{
         Script().readRequest().send(first.substr(0, cut)).flush().reset()};
      for (const std::string &answer : c.later)
         scripts.push_back(Script().readRequest().send(answer));
      // Answers requests beyond the scripted ones, so that one attempt too many shows up as an
      // extra entry in the request count below.
      ScriptedServer server(scripts, Script().readRequest().respond(500, "too many"));
      // Three retries are more than the table needs: the longest cases take three requests, the
      // cut one and two answers after it. The short delay keeps the waits between them small.
      SplitRun run = runSkiffSplit({"--json", "--retry", "3", "--retry-delay", "0.05", "-o",
                                    dir.file("out"), server.url("/file")});
      EXPECT_EQ(run.exitCode, 0) << run.err;
      // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 100,000-byte strings on a
      // failure.
      EXPECT_TRUE(readFile(dir.file("out")) == c.expected);
      // The validator kept beside the output serves a partial file only, so it must be gone once
      // the file is complete.
      EXPECT_FALSE(fileExists(dir.file("out.skiff-resume")));
      std::vector<std::string> requests = server.requests();
      // An ASSERT, as the checks below index requests[1] and, for two later answers, requests[2].
      ASSERT_EQ(requests.size(), 1 + c.later.size());
      EXPECT_EQ(requests[0].find("Range:"), std::string::npos) << requests[0];
      if (c.ifRange[0] != '\0') {
         EXPECT_NE(requests[1].find("Range:bytes=40000-"), std::string::npos) << requests[1];
         EXPECT_NE(requests[1].find(c.ifRange), std::string::npos) << requests[1];
      } else {
         // "Range:" is also the end of "If-Range:", so this one search rules out both headers.
         // Without a validator there is nothing to tie the first 40,000 bytes to, and the client
         // has to begin again.
         EXPECT_EQ(requests[1].find("Range:"), std::string::npos) << requests[1];
      }
      // A restart after a mismatching 206 asks for the whole file.
      if (c.later.size() > 1) {
         EXPECT_EQ(requests[2].find("Range:"), std::string::npos);
      }
      std::vector<nlohmann::json> report = parseJsonLines(run.out);
      ASSERT_EQ(report.size(), 2u) << run.out;
      EXPECT_EQ(report[0]["result"], "ok");
      // The size is that of the finished output, not of the last answer: the resumed case reports
      // 100,000 although its second answer carried 60,000.
      EXPECT_EQ(report[0]["size"], c.expected.size());
   }
}

// -C - on a later run: the validator of the partial file is kept beside
// it, so a file changed since is fetched again whole.
TEST(Retries, ResumeOnALaterRunChecksTheFileIsUnchanged)
{
   const std::string b = patternBytes(100000, 8);
   const std::string etagA = "ETag: \"A\"\r\n";
   struct Case {
      const char *what;
      std::string answer; // to the -C - run
      std::string expected;
   } cases[] = {
      {"unchanged",
       head(206, "Content-Length: 60000\r\nContent-Range: bytes 40000-99999/100000\r\n" + etagA) +
          kBody.substr(40000),
       kBody},
      {"changed", head(200, "Content-Length: 100000\r\nETag: \"B\"\r\n") + b, b},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ScratchDir dir("skiff-tool");
      // Without --retry the cut is final for this run, which leaves the partial file and the
      // validator on disk for the next one.
      ScriptedServer cut(
         Script()
            .readRequest()
            .send(head(200, "Content-Length: 100000\r\n" + etagA) + kBody.substr(0, 40000))
            .flush()
            .reset());
      SplitRun first = runSkiffSplit({"-o", dir.file("out"), cut.url("/file")});
      EXPECT_EQ(first.exitCode, 3) << first.err;
      EXPECT_EQ(readFile(dir.file("out")).size(), 40000u);
      // The file holds the bare ETag value with its quotes and a newline, without the header's
      // name. The next run sends that value back in If-Range.
      EXPECT_EQ(readFile(dir.file("out.skiff-resume")), "\"A\"\n");
      // The second run talks to a different server object, so what links it to the first is the
      // output path and the validator beside it.
      ScriptedServer server(Script().readRequest().send(c.answer));
      SplitRun run = runSkiffSplit({"-C", "-", "-o", dir.file("out"), server.url("/file")});
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_TRUE(readFile(dir.file("out")) == c.expected);
      EXPECT_FALSE(fileExists(dir.file("out.skiff-resume")));
      // One request is enough in both cases: If-Range lets the server choose between the 206 with
      // the rest and the 200 with the whole body, without a separate check first.
      ASSERT_EQ(server.requests().size(), 1u);
      EXPECT_NE(server.requests()[0].find("If-Range: \"A\""), std::string::npos);
   }
}

// A partial file from elsewhere (no validator kept) is resumed on trust;
// when the result does not match its checksum, the whole body is fetched
// once more instead of the mismatch being final.
TEST(Retries, AResumedBodyThatDoesNotMatchIsFetchedWhole)
{
   ScratchDir dir("skiff-tool");
   const std::string b = patternBytes(100000, 8);
   writeFile(dir.file("out"), kBody.substr(0, 40000)); // the head of another version
   // The first answer carries no validator, so nothing in it reveals that its tail belongs to b
   // while the 40,000 bytes on disk come from kBody. The checksum of b is what exposes the mix,
   // and the second script then delivers b whole.
   ScriptedServer
      server({Script().readRequest().send(
                head(206, "Content-Length: 60000\r\nContent-Range: bytes 40000-99999/100000\r\n") +
                b.substr(40000))},
             Script().readRequest().send(head(200, "Content-Length: 100000\r\n") + b));
   // There is no --retry here: the second fetch follows from the checksum mismatch after a resume,
   // not from a retry the user asked for.
   SplitRun run = runSkiffSplit({"-C", "-", "--checksum", "sha-256=" + sha256Hex(b), "-o",
                                 dir.file("out"), server.url("/file")});
   EXPECT_EQ(run.exitCode, 0) << run.err;
   EXPECT_TRUE(readFile(dir.file("out")) == b);
   std::vector<std::string> requests = server.requests();
   ASSERT_EQ(requests.size(), 2u);
   EXPECT_NE(requests[0].find("Range:bytes=40000-"), std::string::npos) << requests[0];
   EXPECT_EQ(requests[1].find("Range:"), std::string::npos) << requests[1];
}

// Runs a busy answer followed by a good one, and tells by the elapsed time which of the two waits
// was used.
TEST(Retries, RetryAfterIsWaitedInsteadOfTheBackOff)
{
   // With a first delay of 30 s the back-off would wait 15 s at least.
   for (int status : {429, 503}) {
      SCOPED_TRACE(status);
      ScratchDir dir("skiff-tool");
      ScriptedServer server({Script().readRequest().respond(status, "busy", {"Retry-After: 1"})},
                            Script().readRequest().respond(200, "fine"));
      SplitRun run = runSkiffSplit({"--json", "--retry", "2", "--retry-delay", "30", "-o",
                                    dir.file("out"), server.url("/x")},
                                   std::chrono::seconds(40));
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(readFile(dir.file("out")), "fine");
      EXPECT_GE(run.seconds, 1.0);
      // The bounds separate the two waits: Retry-After asks for 1 s, the back-off would take 15 s
      // or more, and 12 s leaves a slow machine some room without reaching it.
      EXPECT_LT(run.seconds, 12.0);
      EXPECT_EQ(server.requests().size(), 2u);
      std::vector<nlohmann::json> report = parseJsonLines(run.out);
      ASSERT_FALSE(report.empty());
      EXPECT_EQ(report[0]["attempts"], 2);
   }
}

// The same answer is sent to whatever attempt comes, so the number of requests shows the decision:
// 1 when the failure is final, 3 when it is retried, which is the first attempt plus the two of
// --retry 2. The exit code stays that of an HTTP error in both cases.
TEST(Retries, OnlyTransientFailuresAreRetriedAndTheLastAnswerCounts)
{
   struct Case {
      std::string answer; // of every attempt
      int code;
      size_t attempts;
      bool all; // --retry-all-errors
   } cases[] = {
      {head(404, "Content-Length: 0\r\n"), 1, 1, false},
      {head(501, "Content-Length: 0\r\n"), 1, 1, false},
      {head(502, "Content-Length: 0\r\n"), 1, 3, false},
      // A server that waits longer than is worth waiting for.
      {head(429, "Content-Length: 0\r\nRetry-After: 86400\r\n"), 1, 1, false},
      {head(404, "Content-Length: 0\r\n"), 1, 3, true},
      {head(501, "Content-Length: 0\r\n"), 1, 3, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.answer);
      ScratchDir dir("skiff-tool");
      ScriptedServer server(Script().readRequest().send(c.answer));
      std::vector<std::string> args{"--json",        "--retry",      "2",
                                    "--retry-delay", "0.05",         "-o",
                                    dir.file("out"), server.url("/")};
      if (c.all) args.insert(args.begin(), "--retry-all-errors");
      SplitRun run = runSkiffSplit(args);
      EXPECT_EQ(run.exitCode, c.code) << run.err;
      // Counted at the server as well as in the report below, so that a wrong attempts figure and
      // a wrong number of requests are told apart.
      EXPECT_EQ(server.requests().size(), c.attempts);
      std::vector<nlohmann::json> report = parseJsonLines(run.out);
      ASSERT_FALSE(report.empty());
      EXPECT_EQ(report[0]["attempts"], c.attempts);
   }
}

} // namespace

namespace {

// The refused connection puts the tool into a long wait, and the callback presses Ctrl-C as soon
// as the screen announces the next attempt. "2 of 6" is the first attempt plus the five of --retry
// 5.
TEST(Retries, AnInterruptDuringAWaitEndsTheRunAtOnce)
{
   ScratchDir dir("skiff-tool");
   RefusingPort closed;
   std::string refused = closed.url();
   // The callback is handed the output so far, which goes on containing the text once it has
   // appeared. The flag keeps the interrupt to a single one.
   bool sent = false;
   SkiffRun run =
      runSkiffOnPty({"--json", "--retry", "5", "--retry-delay", "20", "-o", dir.file("out"),
                     refused},
                    std::chrono::seconds(30), [&](int master, const std::string &soFar) {
                       if (!sent && soFar.find("attempt 2 of 6") != std::string::npos) {
                          sent = true;
                          ASSERT_EQ(write(master, "\x03", 1), 1);
                       }
                    });
   // An ASSERT inside the callback leaves only the callback, so whether the key was sent at all is
   // checked here, before the results that depend on it.
   ASSERT_TRUE(sent) << run.output;
   // 130 is 128 + 2, the shell's convention for a run ended by SIGINT.
   EXPECT_EQ(run.exitCode, 130) << run.output;
   // Well under the wait: a back-off of at least half its delay, as in the Retry-After test, would
   // be 10 s here.
   EXPECT_LT(run.seconds, 8);
   EXPECT_NE(run.output.find("\"result\":\"interrupted\""), std::string::npos) << run.output;
}

} // namespace

namespace {

// The first connection takes the whole request and is then reset without an answer, so the client
// has to go back to the start of the file for the second attempt.
TEST(Retries, AnUploadIsSentWholeAgain)
{
   ScratchDir dir("skiff-tool");
   const std::string body = patternBytes(300000, 9);
   writeFile(dir.file("up.bin"), body);
   ScriptedServer server({Script().readRequest().reset()},
                         Script().readRequest().respond(201, "stored"));
   // An empty Expect header makes libcurl leave out its own "Expect: 100-continue", so the body
   // follows the head without waiting for an interim answer that the script does not send.
   SplitRun run = runSkiffSplit({"--retry", "1", "--retry-delay", "0.05", "-T", dir.file("up.bin"),
                                 "-H", "Expect:", "-o", dir.file("out"), server.url("/up")});
   EXPECT_EQ(run.exitCode, 0) << run.err;
   EXPECT_EQ(readFile(dir.file("out")), "stored");
   std::vector<std::string> requests = server.requests();
   ASSERT_EQ(requests.size(), 2u);
   for (const std::string &request : requests) {
      // Guards the subtraction below: the sizes are unsigned, and a request shorter than the body
      // would wrap to a huge offset, at which compare throws.
      ASSERT_GT(request.size(), body.size());
      EXPECT_TRUE(request.compare(request.size() - body.size(), body.size(), body) == 0);
   }
}

} // namespace
