// Downloads: many files at once, the parallel cap, resume and ranges, and
// outputs that fail or cannot keep up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "fixtures.h"
#include "tool_helpers.h"

using namespace skiff_test;
using namespace skiff_tool_test;

namespace {

// 4 MiB, 4194304 bytes.
const std::uint64_t kBig = 4u << 20;

// One server and its files are shared by all tests of the suite, so a test must leave them
// unchanged. `dir` is an ordinary member: googletest makes a new fixture object for each test, and
// with it an empty directory.
class Downloads : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      // With max_ranges 0 nginx ignores the Range header and sends the whole file with status 200.
      // The alias serves the same files as the root, so /norange/big1.bin equals /big1.bin.
      server = std::make_unique<Nginx>(NginxConfig().standardLocations().location(
         "location /norange/ { alias {{docroot}}/; max_ranges 0; }"));
      for (int i = 0; i < 3; i++) {
         // Size and seed differ per file, so swapped outputs show up as wrong digests. Tests below
         // rebuild contents from these formulas: big0 has seed 1, big2 has seed 3, and small3 has
         // 100 + 777 * 3 = 2431 bytes with seed 13. Change them together.
         bigSha[i] = server->writePatternFile(name("big", i), kBig + 1000 * i, 1 + i);
      }
      for (int i = 0; i < 20; i++) {
         smallSha[i] = server->writePatternFile(name("small", i), 100 + 777 * i, 10 + i);
      }
   }
   static void TearDownTestSuite() { server.reset(); }

   static std::string name(const char *stem, int i)
   {
      return std::string(stem) + std::to_string(i) + ".bin";
   }

   static inline std::unique_ptr<Nginx> server;
   static inline std::string bigSha[3];
   static inline std::string smallSha[20];
   ScratchDir dir{"skiff-tool"};
};

TEST_F(Downloads, ManyFilesAtOnceArriveIntact)
{
   // The "out" directory does not exist yet; the run has to create it.
   std::vector<std::string> args{"--parallel-max", "4", "--output-dir", dir.file("out")};
   for (int i = 0; i < 3; i++) args.push_back(server->url("/" + name("big", i)));
   for (int i = 0; i < 20; i++) args.push_back(server->url("/" + name("small", i)));
   SkiffRun run = runSkiff(args);
   ASSERT_EQ(run.exitCode, 0) << run.output;
   for (int i = 0; i < 3; i++) {
      EXPECT_EQ(sha256OfFile(dir.file("out/" + name("big", i))), bigSha[i]) << i;
   }
   for (int i = 0; i < 20; i++) {
      EXPECT_EQ(sha256OfFile(dir.file("out/" + name("small", i))), smallSha[i]) << i;
   }
   EXPECT_NE(run.output.find("23 transfers: 23 ok"), std::string::npos) << run.output;
}

TEST_F(Downloads, ParallelMaxHoldsTheOthersBack)
{
   // Each answer takes 600 ms, so connections overlap unless held back.
   ScriptedServer slow(Script().readRequest().sleep(600).respond(200, "ok"));
   std::vector<std::string> args{"-q", "--parallel-max", "2", "--output-dir", dir.path()};
   for (int i = 0; i < 5; i++) {
      args.push_back(slow.url("/f" + std::to_string(i)));
   }
   SkiffRun run;
   // The run blocks until all transfers end, so it needs its own thread for the server to be
   // watched meanwhile.
   std::thread runner([&] { run = runSkiff(args); });
   // The first two are answered after 600 ms; until then no third may start.
   bool two = slow.waitForConnections(2, std::chrono::seconds(10));
   // Long enough for a third connection to show up, yet only half of the 600 ms after which the
   // first answers free a slot.
   std::this_thread::sleep_for(std::chrono::milliseconds(300));
   size_t early = slow.acceptedCount();
   // Joined before any assertion, because an ASSERT that returned with the thread still joinable
   // would end the whole test program. `run` may be read only after this point.
   runner.join();
   EXPECT_TRUE(two);
   EXPECT_EQ(early, 2u);
   ASSERT_EQ(run.exitCode, 0) << run.output;
   EXPECT_EQ(slow.requests().size(), 5u);
   // Three rounds of at most two.
   EXPECT_GE(run.seconds, 1.7);
}

// The local part is 1048576 + 7 = 1048583 bytes, an odd length that no block size divides evenly.
// The expected file is those 'z' bytes followed by the 3145721 bytes of big0 from that offset on,
// made with its seed 1.
TEST_F(Downloads, ResumeAppendsOnlyTheMissingBytes)
{
   // The partial file holds other bytes than the server's: if skiff fetched
   // the whole file again, they would be gone.
   const std::uint64_t have = (1u << 20) + 7;
   std::string prefix(have, 'z');
   writeFile(dir.file("big0.bin"), prefix);
   std::string expected = prefix + patternBytes(kBig - have, 1, have);
   // The checksum covers the whole file, the part that was there included.
   SkiffRun run = runSkiff({"-C", "-", "--checksum", "sha-256=" + sha256Hex(expected), "-o",
                            dir.file("big0.bin"), server->url("/big0.bin")});
   ASSERT_EQ(run.exitCode, 0) << run.output;
   EXPECT_EQ(sha256OfFile(dir.file("big0.bin")), sha256Hex(expected));
   EXPECT_NE(run.output.find("resumed at"), std::string::npos) << run.output;
}

// The whole file arrives although a rest was asked for. Appending it would leave 5000 'z' bytes in
// front, so a match with the digest of big1 shows that the old content was dropped.
TEST_F(Downloads, ResumeStartsOverWhenTheServerIgnoresRanges)
{
   writeFile(dir.file("big1.bin"), std::string(5000, 'z'));
   SkiffRun run =
      runSkiff({"-C", "-", "-o", dir.file("big1.bin"), server->url("/norange/big1.bin")});
   ASSERT_EQ(run.exitCode, 0) << run.output;
   EXPECT_EQ(sha256OfFile(dir.file("big1.bin")), bigSha[1]);
   EXPECT_NE(run.output.find("starts over from 0"), std::string::npos) << run.output;
}

// The local file already has all 2431 bytes, so the range left to ask for is empty. That has to
// count as success, with the checksum option given as well.
TEST_F(Downloads, ResumeOfACompleteFileSucceedsWithoutChangingIt)
{
   std::string whole = patternBytes(100 + 777 * 3, 13);
   writeFile(dir.file("small3.bin"), whole);
   SkiffRun run = runSkiff({"-C", "-", "--checksum", "sha-256=" + smallSha[3], "-o",
                            dir.file("small3.bin"), server->url("/small3.bin")});
   EXPECT_EQ(run.exitCode, 0) << run.output;
   EXPECT_NE(run.output.find("already complete"), std::string::npos) << run.output;
   EXPECT_EQ(readFile(dir.file("small3.bin")), whole);
}

// Five bytes are on disk, so the request asks for "bytes=5-", but the answer is a 206 that starts
// at 0. Appending it would give "abcde0123456789"; the run must fail and leave "abcde" as it was.
TEST_F(Downloads, ResumeRefusesARangeThatStartsElsewhere)
{
   ScriptedServer liar(
      Script().readRequest().send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/10\r\n"
                                  "Content-Length: 10\r\n\r\n0123456789"));
   writeFile(dir.file("part"), "abcde");
   SkiffRun run = runSkiff({"-C", "-", "-o", dir.file("part"), liar.url("/part")});
   EXPECT_EQ(run.exitCode, 3) << run.output;
   EXPECT_NE(run.output.find("resumed at byte 0, not at 5"), std::string::npos) << run.output;
   EXPECT_EQ(readFile(dir.file("part")), "abcde");
   ASSERT_EQ(liar.requests().size(), 1u);
   EXPECT_NE(liar.requests()[0].find("Range:bytes=5-"), std::string::npos) << liar.requests()[0];
}

// Both ends of a range are included, so 1000-1999 is 1000 bytes: the pattern of big2 (seed 3) from
// offset 1000.
TEST_F(Downloads, RangeFetchesExactlyThoseBytes)
{
   SkiffRun run = runSkiff({"-r", "1000-1999", "-o", dir.file("slice"), server->url("/big2.bin")});
   ASSERT_EQ(run.exitCode, 0) << run.output;
   EXPECT_EQ(readFile(dir.file("slice")), patternBytes(1000, 3, 1000));
}

TEST_F(Downloads, OneUrlWithoutOutputGoesToStandardOutput)
{
   SkiffRun run = runSkiff({"-q", server->url("/hello.txt")});
   EXPECT_EQ(run.exitCode, 0);
   EXPECT_EQ(run.output, "Hello from nginx\n");
}

// On Linux every write to /dev/full fails with ENOSPC, which gives a full disk without filling
// one.
TEST_F(Downloads, AFailedWriteEndsTheTransfer)
{
   SkiffRun run = runSkiff({"-o", "/dev/full", server->url("/big0.bin")});
   EXPECT_EQ(run.exitCode, 3) << run.output;
   EXPECT_NE(run.output.find("write to /dev/full failed: No space left on device"),
             std::string::npos)
      << run.output;
}

TEST_F(Downloads, ASlowOutputPipeGetsEveryByte)
{
   std::string got;
   // The reader takes at most 16 KiB and then sleeps 2 ms. The 4195304 bytes need at least 257
   // reads, over half a second of sleep, so the pipe fills up again and again and the tool has to
   // wait for room. A read of 0 is the end of the stream and returns false.
   SkiffRun run = runSkiffIntoPipe({server->url("/big1.bin")}, dir.file("stderr"),
                                   std::chrono::seconds(60), [&](int fd) {
                                      char buffer[16384];
                                      ssize_t n = read(fd, buffer, sizeof buffer);
                                      if (n > 0) got.append(buffer, static_cast<size_t>(n));
                                      if (n == 0) return false;
                                      std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                      return true;
                                   });
   ASSERT_EQ(run.exitCode, 0) << run.output;
   EXPECT_EQ(got.size(), kBig + 1000);
   EXPECT_EQ(sha256Hex(got), bigSha[1]);
}

// The callback returns without reading. The file is far larger than a pipe's buffer, so the output
// soon stays unwritable and the 2 s limit applies. Ending within 15 s, well before the 30 s given
// to the helper, shows that the tool stopped by itself.
TEST_F(Downloads, AnOutputThatNeverDrainsFailsAfterTheInactivityLimit)
{
   SkiffRun run =
      runSkiffIntoPipe({"--inactivity-timeout", "2", server->url("/big1.bin")}, dir.file("stderr"),
                       std::chrono::seconds(30), [](int) { return false; });
   EXPECT_EQ(run.exitCode, 3) << run.output;
   EXPECT_NE(run.output.find("the output cannot keep up (not writable for 2 s)"), std::string::npos)
      << run.output;
   EXPECT_LT(run.seconds, 15);
}

} // namespace
