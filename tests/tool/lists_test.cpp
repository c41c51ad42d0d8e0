// Input lists (-i), checksums, character-device outputs, per-transfer
// rates and the JSON report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>

#include "fixtures.h"
#include "tool_helpers.h"

using namespace skiff_test;
using namespace skiff_tool_test;

namespace {

// The server, its 200 files and their sums are made once for the suite and then shared; a test
// that needs other bodies adds files under other names. Each test has a scratch directory of its
// own, so output names may repeat between tests.
class Lists : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      server = std::make_unique<Nginx>(NginxConfig().standardLocations());
      for (int i = 0; i < kFiles; i++) {
         // Each file has its own length, so a body saved under the wrong entry shows in its size
         // too: f0.bin has 50 bytes, f1.bin 381 and f199.bin 50 + 331 * 199 = 65919.
         sha[i] = server->writePatternFile(name(i), 50 + 331 * i, 100 + i);
      }
   }
   static void TearDownTestSuite() { server.reset(); }

   static std::string name(int i) { return "f" + std::to_string(i) + ".bin"; }

   static constexpr int kFiles = 200;
   static inline std::unique_ptr<Nginx> server;
   static inline std::string sha[kFiles];
   ScratchDir dir{"skiff-tool"};
};

// As long as a real SHA-256 in hex, so the option is well formed and the run fails on the
// comparison, not on the parsing of the list.
const std::string kWrongSha(64, 'a');

// The list goes through the tool in one run, and the result is checked three ways: the files left
// on disk, the JSON lines and the message on standard error.
TEST_F(Lists, TwoHundredUrlsWithNamesAndChecksumsOneOfThemWrong)
{
   // Transfer 138 in the report, which counts from one, with 50 + 331 * 137 = 45397 bytes.
   const int bad = 137;
   std::string list = "# a list of files\n\n";
   for (int i = 0; i < kFiles; i++) {
      list += server->url("/" + name(i)) + "\n";
      list += "  out=copy-" + std::to_string(i) + "\n";
      // The options are indented by spaces on one line and by a tab on the next, and the algorithm
      // is in capitals here but in small letters on the command line below; both forms have to be
      // accepted.
      list += "\tchecksum=SHA-256=" + (i == bad ? kWrongSha : sha[i]) + "\n";
   }
   writeFile(dir.file("list.txt"), list);
   SplitRun run = runSkiffSplit({"--json", "--parallel-max", "8", "--output-dir", dir.file("out"),
                                 "-i", dir.file("list.txt")});
   // One mismatch decides the exit code, even with 199 good transfers beside it.
   EXPECT_EQ(run.exitCode, 5) << run.err;
   for (int i = 0; i < kFiles; i++) {
      std::string copy = dir.file("out/copy-" + std::to_string(i));
      if (i == bad) {
         // Without --keep-mismatch the file that failed its check is gone once the run ends.
         EXPECT_FALSE(fileExists(copy));
      } else {
         ASSERT_TRUE(fileExists(copy)) << i;
         EXPECT_EQ(sha256OfFile(copy), sha[i]) << i;
      }
   }
   std::vector<nlohmann::json> report = parseJsonLines(run.out);
   // One line per transfer and the summary, 201 in all. The assertion also guards the indexing of
   // report below.
   ASSERT_EQ(report.size(), kFiles + 1u) << run.out;
   for (size_t i = 0; i < kFiles; i++) {
      const nlohmann::json &t = report[i];
      EXPECT_EQ(t["type"], "transfer");
      // Eight transfers run side by side and may end in any order, so a line is matched to its
      // list entry by its number and not by its place: number 1 is f0.bin.
      int number = t["number"];
      ASSERT_GE(number, 1);
      int index = number - 1;
      EXPECT_EQ(t["url"], server->url("/" + name(index)));
      EXPECT_EQ(t["result"], index == bad ? "checksum_mismatch" : "ok") << t.dump();
      // This holds for the bad entry as well: its body arrived intact and only the sum it was
      // compared with is wrong.
      EXPECT_EQ(t["checksum"]["actual"], sha[index]);
      EXPECT_EQ(t["size"], 50 + 331 * index);
   }
   const nlohmann::json &summary = report.back();
   EXPECT_EQ(summary["type"], "summary");
   EXPECT_EQ(summary["transfers"], kFiles);
   EXPECT_EQ(summary["ok"], kFiles - 1);
   EXPECT_EQ(summary["checksum_mismatch"], 1);
   EXPECT_EQ(summary["exit_code"], 5);
   EXPECT_NE(run.err.find("checksum mismatch: sha-256 " + sha[bad] + ", expected " + kWrongSha +
                          "; deleted"),
             std::string::npos)
      << run.err;

   // Kept when asked, and checked when given on the command line.
   SplitRun keep = runSkiffSplit({"-q", "--keep-mismatch", "--checksum", "sha-256=" + kWrongSha,
                                  "-o", dir.file("kept"), server->url("/" + name(bad))});
   EXPECT_EQ(keep.exitCode, 5) << keep.err;
   EXPECT_NE(keep.err.find("; kept"), std::string::npos) << keep.err;
   EXPECT_EQ(sha256OfFile(dir.file("kept")), sha[bad]);
}

// The header is echoed in the body by /headers, so the files show which request carried it.
TEST_F(Lists, EntryOptionsApplyToTheirUrlOnly)
{
   // Options on indented lines, CR LF line ends, comments and blank lines
   // between; the list on standard input after a command-line URL.
   std::string list = "\r\n" + server->url("/headers") + "\r\n" + "  header=X-Only-This: one\r\n" +
                      "  out=first\r\n" + "# " + server->url("/not-fetched") + "\n" + "   \n" +
                      server->url("/headers") + "\n" + "\tout=second\n";
   writeFile(dir.file("list.txt"), list);
   // The list file is handed over as standard input, which "-i -" reads. The -o on the command
   // line names the output of the command-line URL and leaves those of the list alone.
   SplitRun run = runSkiffSplit({"-q", "--output-dir", dir.path(), "-o", "cli",
                                 server->url("/hello.txt"), "-i", "-"},
                                std::chrono::seconds(30), dir.file("list.txt"));
   ASSERT_EQ(run.exitCode, 0) << run.err;
   EXPECT_EQ(readFile(dir.file("cli")), "Hello from nginx\n");
   EXPECT_NE(readFile(dir.file("first")).find("X-Only-This: one"), std::string::npos);
   // Same URL as the entry before, so a header that leaked from one entry to the next would show
   // here.
   EXPECT_EQ(readFile(dir.file("second")).find("X-Only-This"), std::string::npos);
   EXPECT_FALSE(fileExists(dir.file("not-fetched")));
}

TEST_F(Lists, CharacterDevicesTakeManyBodiesAndAreNeverDeleted)
{
   SplitRun many =
      runSkiffSplit({"-o", "/dev/null", "-o", "/dev/null", "-o", "/dev/null",
                     server->url("/f1.bin"), server->url("/f2.bin"), server->url("/f3.bin")});
   EXPECT_EQ(many.exitCode, 0) << many.err;
   EXPECT_NE(many.err.find("3 transfers: 3 ok"), std::string::npos) << many.err;

   // A device of our own, so that a wrong unlink could not take /dev/null.
   std::string device = dir.file("null");
   // Major 1, minor 3 is the null device on Linux. Where the node can't be made the rest is
   // skipped, but the checks on /dev/null above have already run.
   if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
      GTEST_SKIP() << "cannot make a character device here (needs root)";
   }
   // Options pair with URLs in order: f4.bin gets its true sum and f5.bin the wrong one. The
   // device keeps no bytes, so the sum reported for f5.bin must come from the data as it arrived.
   SplitRun checked =
      runSkiffSplit({"--checksum", "sha-256=" + sha[4], "--checksum", "sha-256=" + kWrongSha, "-o",
                     device, "-o", device, server->url("/f4.bin"), server->url("/f5.bin")});
   EXPECT_EQ(checked.exitCode, 5) << checked.err;
   EXPECT_NE(checked.err.find("checksum mismatch: sha-256 " + sha[5]), std::string::npos)
      << checked.err;
   struct stat st;
   // The node has to exist still, and still be a device: neither deleted after the mismatch nor
   // replaced by a regular file.
   ASSERT_EQ(stat(device.c_str(), &st), 0);
   EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(Lists, LimitRateEachHoldsEveryTransferToItsOwnRate)
{
   // Four bodies of 4 MiB at 2 MiB/s each take 2 s side by side; held to
   // 2 MiB/s together they would take 8 s.  The throttle holds a transfer
   // from its first byte to within a tenth of its limit: no run is shorter
   // than 4 MiB at 2.2 MiB/s less a read, about 1.8 s.
   const size_t size = 4u << 20;
   // The seed differs per file, so bodies of equal size that got mixed up would not compare equal.
   for (int i = 0; i < 4; i++) server->writePatternFile("r" + std::to_string(i), size, i);
   // The second round adds a shared limit far above what four transfers at 2 MiB/s use, so the
   // limit of each must go on deciding the time.
   for (bool shared : {false, true}) {
      SCOPED_TRACE(shared ? "with a shared limit" : "alone");
      std::vector<std::string> args{"-q", "--limit-rate-each", "2M", "--output-dir", dir.path()};
      if (shared) args.insert(args.end(), {"--limit-rate", "1G"});
      for (int i = 0; i < 4; i++) args.push_back(server->url("/r" + std::to_string(i)));
      SplitRun run = runSkiffSplit(args);
      ASSERT_EQ(run.exitCode, 0) << run.err;
      // Somewhat under the 1.8 s worked out above, to leave room for timing noise.
      EXPECT_GE(run.seconds, 1.6);
      EXPECT_LT(run.seconds, 7.0); // well below the 8 s of one shared 2 MiB/s
      for (int i = 0; i < 4; i++) {
         EXPECT_EQ(readFile(dir.file("r" + std::to_string(i))), patternBytes(size, i)) << i;
      }
   }
}

} // namespace
