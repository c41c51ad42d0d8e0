// Where bodies and cookies may be written: names from input lists stay in
// the output directory, no symbolic link is written through, an existing
// file is never replaced by a part of a body, --no-clobber keeps it, and
// passwords in URLs are never printed.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "fixtures.h"
#include "tool_helpers.h"

using namespace skiff_test;
using namespace skiff_tool_test;

namespace {

class Outputs : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      server = std::make_unique<Nginx>(NginxConfig().standardLocations());
   }
   static void TearDownTestSuite() { server.reset(); }

   // Every name in a directory, hidden ones too, sorted.
   static std::vector<std::string> namesIn(const std::string &path)
   {
      std::vector<std::string> names;
      DIR *d = opendir(path.c_str());
      if (d == nullptr) return names;
      while (struct dirent *entry = readdir(d)) {
         std::string name = entry->d_name;
         if (name != "." && name != "..") names.push_back(name);
      }
      closedir(d);
      std::sort(names.begin(), names.end());
      return names;
   }

   static inline std::unique_ptr<Nginx> server;
   ScratchDir dir{"skiff-tool"};
};

TEST_F(Outputs, NamesFromAListStayInTheOutputDirectory)
{
   makeDirs(dir.file("out"));
   writeFile(dir.file("target.txt"), "precious");
   ASSERT_EQ(symlink(dir.file("target.txt").c_str(), dir.file("out/innocent.txt").c_str()), 0);
   ASSERT_EQ(symlink(dir.path().c_str(), dir.file("out/up").c_str()), 0);
   const std::string url = server->url("/hello.txt");
   for (const std::string &name : {std::string("../escaped.txt"), dir.file("absolute.txt"),
                                   std::string("sub/../../escaped.txt"),
                                   std::string("innocent.txt"), std::string("up/target.txt")}) {
      SCOPED_TRACE(name);
      writeFile(dir.file("list"), url + "\n  out=" + name + "\n");
      SkiffRun run = runSkiff({"--output-dir", dir.file("out"), "-i", dir.file("list")});
      EXPECT_EQ(run.exitCode, 2) << run.output;
      EXPECT_NE(run.output.find("list, line 1"), std::string::npos) << run.output;
   }
   EXPECT_EQ(readFile(dir.file("target.txt")), "precious");
   EXPECT_FALSE(fileExists(dir.file("escaped.txt")));
   EXPECT_FALSE(fileExists(dir.file("absolute.txt")));
   // A plain relative name, also in a subdirectory made by --create-dirs.
   writeFile(dir.file("list"), url + "\n  out=a/b/fine.txt\n");
   SkiffRun run =
      runSkiff({"--create-dirs", "--output-dir", dir.file("out"), "-i", dir.file("list")});
   EXPECT_EQ(run.exitCode, 0) << run.output;
   EXPECT_EQ(readFile(dir.file("out/a/b/fine.txt")), "Hello from nginx\n");
}

TEST_F(Outputs, ACookieFileIsNeverWrittenThroughALink)
{
   writeFile(dir.file("target.txt"), "precious");
   writeFile(dir.file("cookies.txt"), "# Netscape HTTP Cookie File\n");
   ASSERT_EQ(symlink(dir.file("target.txt").c_str(), dir.file("jar").c_str()), 0);
   for (const std::vector<std::string> &flags :
        {std::vector<std::string>{"-b", dir.file("cookies.txt"), "-c", dir.file("jar")},
         std::vector<std::string>{"-c", dir.file("jar")}}) {
      std::vector<std::string> args = flags;
      args.insert(args.end(), {"-o", dir.file("out"), server->url("/cookie/set")});
      SCOPED_TRACE(describeCommand(args));
      SkiffRun run = runSkiff(args);
      EXPECT_EQ(run.exitCode, 2) << run.output;
      EXPECT_NE(run.output.find("symbolic link"), std::string::npos) << run.output;
      EXPECT_EQ(readFile(dir.file("target.txt")), "precious");
   }
}

// A transfer cut short leaves the file that was there before as it was,
// and nothing beside it; a complete one replaces it.
TEST_F(Outputs, AnExistingFileIsReplacedOnlyByACompleteBody)
{
   const std::string body = patternBytes(100000, 3);
   ScriptedServer cut(
      Script()
         .readRequest()
         .send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + body.substr(0, 30000))
         .flush()
         .reset());
   writeFile(dir.file("out"), "the good old file");
   chmod(dir.file("out").c_str(), 0640);
   SkiffRun failed = runSkiff({"-o", dir.file("out"), cut.url("/file")});
   EXPECT_EQ(failed.exitCode, 3) << failed.output;
   EXPECT_EQ(readFile(dir.file("out")), "the good old file");
   EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out"});

   server->writeFile("new.bin", body);
   SkiffRun done = runSkiff({"-o", dir.file("out"), server->url("/new.bin")});
   EXPECT_EQ(done.exitCode, 0) << done.output;
   EXPECT_TRUE(readFile(dir.file("out")) == body);
   struct stat st;
   ASSERT_EQ(stat(dir.file("out").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0640u); // the file's own mode is kept
   EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out"});
}

TEST_F(Outputs, NoClobberWritesBesideAnExistingFile)
{
   writeFile(dir.file("hello.txt"), "mine");
   for (const char *expected : {"hello.txt.1", "hello.txt.2"}) {
      SplitRun run = runSkiffSplit(
         {"--no-clobber", "--json", "--output-dir", dir.path(), server->url("/hello.txt")});
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(readFile(dir.file(expected)), "Hello from nginx\n");
      std::vector<nlohmann::json> report = parseJsonLines(run.out);
      ASSERT_EQ(report.size(), 2u);
      EXPECT_EQ(report[0]["output"], dir.file(expected));
   }
   EXPECT_EQ(readFile(dir.file("hello.txt")), "mine");
}

// A long run says what failed and how it all went, not a line per URL;
// the human total counts the same kinds as the JSON summary.
TEST_F(Outputs, ManyUrlsGetOneSummary)
{
   const std::string sha(64, '0');
   std::string list;
   for (int i = 0; i < 40; i++)
      list += server->url("/hello.txt") + "\n  out=" + std::to_string(i) + "\n";
   list += server->url("/missing") + "\n  out=missing\n";
   list += server->url("/hello.txt") + "\n  out=bad\n  checksum=sha-256=" + sha + "\n";
   writeFile(dir.file("list"), list);
   SplitRun run =
      runSkiffSplit({"--json", "--output-dir", dir.file("out"), "-i", dir.file("list")});
   EXPECT_EQ(run.exitCode, 5) << run.err;
   // The two failures (a line each as they happen, a row each), "Summary:",
   // the head of the table and the total.
   EXPECT_EQ(lineCount(run.err), 7u) << run.err;
   EXPECT_NE(run.err.find("42 transfers: 40 ok, 1 HTTP error, 0 failed, 1 checksum mismatch"),
             std::string::npos)
      << run.err;
   std::vector<nlohmann::json> report = parseJsonLines(run.out);
   ASSERT_EQ(report.size(), 43u);
   const nlohmann::json &summary = report.back();
   EXPECT_EQ(summary["ok"], 40);
   EXPECT_EQ(summary["http_error"], 1);
   EXPECT_EQ(summary["failed"], 0);
   EXPECT_EQ(summary["checksum_mismatch"], 1);
}

// -w prints what scripts ask for on standard output; -s silences standard
// error, -S brings failures back; control characters in names are shown
// escaped.
TEST_F(Outputs, WriteOutSilentAndEscapedNames)
{
   SplitRun run = runSkiffSplit({"-s", "-w",
                                 "%{http_code} %{size_download} %{num_connects} "
                                 "%{filename_effective}\\n",
                                 "-o", dir.file("a"), server->url("/hello.txt")});
   EXPECT_EQ(run.exitCode, 0);
   EXPECT_EQ(run.out, "200 17 1 " + dir.file("a") + "\n");
   EXPECT_EQ(run.err, "");
   SplitRun quiet = runSkiffSplit({"-s", "-o", dir.file("b"), server->url("/missing")});
   EXPECT_EQ(quiet.exitCode, 1);
   EXPECT_EQ(quiet.err, "");
   SplitRun shown = runSkiffSplit({"-sS", "-o", dir.file("b"), server->url("/missing")});
   EXPECT_EQ(shown.exitCode, 1);
   EXPECT_NE(shown.err.find("HTTP 404"), std::string::npos) << shown.err;

   writeFile(dir.file("list"), server->url("/hello.txt") + "\n  out=x\x1b[2Jy\n");
   SplitRun escaped = runSkiffSplit({"--output-dir", dir.file("out"), "-i", dir.file("list")});
   EXPECT_EQ(escaped.exitCode, 0) << escaped.err;
   EXPECT_EQ(escaped.err.find('\x1b'), std::string::npos) << escaped.err;
   EXPECT_NE(escaped.err.find("x\\x1b[2Jy"), std::string::npos) << escaped.err;
   EXPECT_EQ(readFile(dir.file("out/x\x1b[2Jy")), "Hello from nginx\n");

   // A name that is no UTF-8: its bytes exactly, beside the readable form.
   writeFile(dir.file("list"), server->url("/hello.txt") + "\n  out=caf\xe9\n");
   SplitRun latin =
      runSkiffSplit({"--json", "--output-dir", dir.file("out"), "-i", dir.file("list")});
   EXPECT_EQ(latin.exitCode, 0) << latin.err;
   std::vector<nlohmann::json> report = parseJsonLines(latin.out);
   ASSERT_EQ(report.size(), 2u);
   std::string expected;
   for (unsigned char c : dir.file("out/caf\xe9")) {
      char hex[3];
      snprintf(hex, sizeof hex, "%02x", c);
      expected += hex;
   }
   EXPECT_EQ(report[0]["output_hex"], expected) << report[0].dump();
   EXPECT_EQ(report[0]["content_length"], 17);
}

// -C OFFSET asks from that byte and appends, as curl does; -I is HEAD.
TEST_F(Outputs, ContinueAtAnOffsetAndHead)
{
   writeFile(dir.file("hello"), "Hello");
   SkiffRun run = runSkiff({"-C", "5", "-o", dir.file("hello"), server->url("/hello.txt")});
   EXPECT_EQ(run.exitCode, 0) << run.output;
   EXPECT_EQ(readFile(dir.file("hello")), "Hello from nginx\n");
   SplitRun head = runSkiffSplit({"-I", server->url("/hello.txt")});
   EXPECT_EQ(head.exitCode, 0) << head.err;
   EXPECT_NE(head.out.find("Content-Length: 17"), std::string::npos) << head.out;
   EXPECT_EQ(head.out.find("Hello from nginx"), std::string::npos) << head.out;
}

TEST_F(Outputs, UrlPasswordsAreNeverPrinted)
{
   std::string url = server->url("/auth/who");
   url.replace(url.find("://") + 3, 0, "skiff:secret@");
   std::string wrong = server->url("/auth/who");
   wrong.replace(wrong.find("://") + 3, 0, "skiff:hunter2@");
   SplitRun run = runSkiffSplit({"--json", "-o", dir.file("a"), "-o", dir.file("b"), url, wrong});
   EXPECT_EQ(run.exitCode, 1) << run.err;
   EXPECT_EQ(readFile(dir.file("a")), "authenticated as skiff");
   for (const std::string *text : {&run.out, &run.err}) {
      EXPECT_EQ(text->find("secret"), std::string::npos) << *text;
      EXPECT_EQ(text->find("hunter2"), std::string::npos) << *text;
      EXPECT_NE(text->find("skiff:***@127.0.0.1"), std::string::npos) << *text;
   }
   std::vector<nlohmann::json> report = parseJsonLines(run.out);
   ASSERT_EQ(report.size(), 3u);
   EXPECT_NE(report[0]["url"].get<std::string>().find("skiff:***@"), std::string::npos);
   // In a usage error too.
   SkiffRun usage = runSkiff({url, url});
   EXPECT_EQ(usage.exitCode, 2);
   EXPECT_EQ(usage.output.find("secret"), std::string::npos) << usage.output;
}

} // namespace
