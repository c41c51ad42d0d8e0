// Exit statuses of finished runs, and usage errors that stop a run before
// anything is sent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

#include "fixtures.h"
#include "tool_helpers.h"

using namespace skiff_test;
using namespace skiff_tool_test;

namespace {

// Runs the skiff command with chosen arguments, mostly against a server on the local machine, and
// compares its exit status and printed text with what the test expects. Most tests build a server
// and a scratch directory first, since the URLs and output paths in the arguments are made from
// them, and both go away when the test ends. Tables of cases drive most of the checks: a loop
// turns a row into an argument list, passes it to runSkiff and reads exitCode and output from the
// result. Failure messages carry the output or the command, so a failing row can be told from its
// neighbours.
TEST(ExitCodes, EachKindOfEndHasItsCodeAndTheHighestWins)
{
   Nginx server(NginxConfig().standardLocations());
   ScratchDir dir("skiff-tool");
   // Has to live until the loop over the cases is done: the port refuses connections only while
   // this object holds it, and the rows with the refused URL depend on that.
   RefusingPort closed;
   std::string refused = closed.url();
   std::string missing = server.url("/missing");
   std::string stall = server.url("/stall/headers");
   std::string hello = server.url("/hello.txt");
   std::string unresolved = "http://no-such-host.invalid/";
   // When several transfers end differently, the winning code is not the largest number. The last
   // row mixes a refused connection (7 alone), a stall (4 alone) and a 404 (1 alone) and expects
   // 4, so a time-out outranks a failed connection. The other mixed rows put 7 above both 6 and 1,
   // and 1 above 0. The order of the URLs does not decide it either, as the stall stands in the
   // middle. The summary counts time-outs apart from failures, hence "1 failed, 1 timed out".
   struct Case {
      std::vector<std::string> urls;
      int code;
      const char *text; // in the summary
   } cases[] = {
      {{hello}, 0, "1 transfer: 1 ok"},
      {{missing}, 1, "HTTP 404"},
      {{refused}, 7, "could not connect"},
      {{unresolved}, 6, "could not resolve host"},
      {{stall}, 4, "inactivity time-out"},
      {{hello, missing}, 1, "2 transfers: 1 ok, 1 HTTP error, 0 failed"},
      {{missing, refused}, 7, "could not connect"},
      {{unresolved, refused}, 7, "could not connect"},
      {{refused, stall, missing}, 4, "3 transfers: 0 ok, 1 HTTP error, 1 failed, 1 timed out"},
   };
   for (const Case &c : cases) {
      // The two-second inactivity limit is what ends the stalled URL. The output directory is
      // shared by all rows, so out0 and out1 are reused from row to row; this loop never looks at
      // their contents.
      std::vector<std::string> args{"--inactivity-timeout", "2", "--output-dir", dir.path()};
      // One -o for each URL, matched by position. Two URLs give "-o out0 -o out1 URL0 URL1", with
      // the names taken relative to --output-dir.
      for (size_t i = 0; i < c.urls.size(); i++) {
         args.push_back("-o");
         args.push_back("out" + std::to_string(i));
      }
      args.insert(args.end(), c.urls.begin(), c.urls.end());
      SCOPED_TRACE(describeCommand(args));
      SkiffRun run = runSkiff(args, std::chrono::seconds(30));
      EXPECT_EQ(run.exitCode, c.code) << run.output;
      EXPECT_NE(run.output.find(c.text), std::string::npos) << run.output;
   }
   // The body of an error answer is not written anywhere, unless
   // --fail-with-body asks for it; -f makes the code curl's 22.
   struct FailCase {
      std::vector<std::string> flags;
      int code;
      bool written;
   } fails[] = {{{}, 1, false}, {{"-f"}, 22, false}, {{"--fail-with-body"}, 22, true}};
   // The same missing page is fetched three times with only the flag changed. Both -f and
   // --fail-with-body give 22, so the file on disk is what tells them apart.
   for (const FailCase &c : fails) {
      std::vector<std::string> args = c.flags;
      args.insert(args.end(), {"-o", dir.file("err"), missing});
      SCOPED_TRACE(describeCommand(args));
      SkiffRun run = runSkiff(args);
      EXPECT_EQ(run.exitCode, c.code) << run.output;
      EXPECT_EQ(fileExists(dir.file("err")), c.written);
      // readFile throws when the file is absent, so the contents are looked at only in the row
      // that expects one.
      if (c.written) {
         EXPECT_NE(readFile(dir.file("err")).find("404"), std::string::npos);
      }
      // The next row tests whether this very path exists, so a file left by an earlier row would
      // be taken for its own. The result of unlink is ignored because in most rows there is
      // nothing to remove.
      unlink(dir.file("err").c_str());
   }
}

// --max-redirs bounds the redirects followed; -L changes nothing.
TEST(ExitCodes, RedirectsAreBoundedByMaxRedirs)
{
   Nginx server(NginxConfig().standardLocations());
   ScratchDir dir("skiff-tool");
   SkiffRun within =
      runSkiff({"-L", "--max-redirs", "3", "-o", dir.file("a"), server.url("/chain/3")});
   EXPECT_EQ(within.exitCode, 0) << within.output;
   EXPECT_EQ(readFile(dir.file("a")), "Hello from nginx\n");
   // The same chain as above with the limit lowered by one: 3 is enough and 2 is not, which pins
   // the bound exactly. Leaving out -L here also shows that redirects are followed without it,
   // since otherwise the limit would never be reached.
   SkiffRun beyond = runSkiff({"--max-redirs", "2", "-o", dir.file("b"), server.url("/chain/3")});
   EXPECT_EQ(beyond.exitCode, 3) << beyond.output;
   EXPECT_NE(beyond.output.find("too many redirects"), std::string::npos) << beyond.output;
}

// -m ends a transfer that takes too long, whatever it is waiting for.
TEST(ExitCodes, MaxTimeEndsAStalledTransfer)
{
   Nginx server(NginxConfig().standardLocations());
   ScratchDir dir("skiff-tool");
   for (const char *path : {"/stall/headers", "/stall/body"}) {
      SCOPED_TRACE(path);
      SkiffRun run =
         runSkiff({"-m", "1.5", "-o", dir.file("out"), server.url(path)}, std::chrono::seconds(30));
      EXPECT_EQ(run.exitCode, 4) << run.output;
      // The lower bound sits 0.1 s under the 1.5 s asked for, to allow for timer and clock
      // differences. The upper one is wide so that a busy machine does not fail the test, yet
      // still shows that the stall was cut off.
      EXPECT_GE(run.seconds, 1.4);
      EXPECT_LT(run.seconds, 20);
      EXPECT_NE(run.output.find("time-out"), std::string::npos) << run.output;
   }
}

// --resolve reaches the server under a name that does not resolve; -4
// keeps to IPv4, and -6 cannot reach an IPv4 address.
TEST(ExitCodes, ResolveAndIpVersionChooseTheAddress)
{
   Nginx server(NginxConfig().standardLocations());
   ScratchDir dir("skiff-tool");
   const std::string port = std::to_string(server.port());
   const std::string pinnedUrl = "http://skiff-test.invalid:" + port + "/hello.txt";
   const std::string pin = "skiff-test.invalid:" + port + ":127.0.0.1";
   const struct {
      std::vector<std::string> args;
      int code;
   } cases[] = {
      {{"--resolve", "other.invalid:" + port + ":127.0.0.2", "--resolve", pin, pinnedUrl}, 0},
      {{"-4", "--resolve", pin, pinnedUrl}, 0},
      {{"--ipv4", server.url("/hello.txt")}, 0},
      {{"-6", server.url("/hello.txt")}, 7},
      {{pinnedUrl}, 6},
   };
   for (const auto &c : cases) {
      std::vector<std::string> args = c.args;
      const std::string out = dir.file("out");
      // All rows write to the same path. Without this, a successful row could pass on the text
      // left by the row before it.
      unlink(out.c_str());
      args.insert(args.begin(), {"-o", out});
      SkiffRun run = runSkiff(args, std::chrono::seconds(30));
      EXPECT_EQ(run.exitCode, c.code) << describeCommand(args) << "\n" << run.output;
      if (c.code == 0) {
         EXPECT_EQ(readFile(out), "Hello from nginx\n") << describeCommand(args);
      }
   }
}

// A result the tool has no short text for is named in the library's words.
TEST(ExitCodes, ResultsWithoutAShortTextUseTheLibrarysText)
{
   // The server is ready to answer 200, so a run that ignored the bad proxy setting would end with
   // 0 and fail the test. The setting is bad because 99999 is above 65535, the highest TCP port.
   ScriptedServer server(Script().readRequest().respond(200, "ok"));
   ScratchDir dir("skiff-tool");
   SkiffRun run = runSkiff({"-o", dir.file("out"), server.url("/x")}, std::chrono::seconds(30),
                           {"NORVALE_HTTPSPROXY=http://127.0.0.1:99999"});
   EXPECT_EQ(run.exitCode, 3) << run.output;
   EXPECT_NE(run.output.find("the proxy setting cannot be used"), std::string::npos) << run.output;
   EXPECT_EQ(run.output.find("unknown error"), std::string::npos) << run.output;
}

TEST(ExitCodes, UsageErrorsGiveOneLineAndSendNothing)
{
   ScratchDir dir("skiff-tool");
   ScriptedServer server(Script().readRequest().respond(200, "ok"));
   const std::string url = server.url("/x");
   writeFile(dir.file("file"), "x");
   // Input files with one bad line each (and a good one before it).
   const std::string sha(64, '0');
   // Indented lines belong to the URL above them, so the second entry is wrong because its option
   // comes before any URL. The crc32 entry has a digest of 64 digits, so its length is right for
   // SHA-256 and the algorithm name is what is left to reject.
   const std::vector<std::string> badLists = {
      url + "\n  out=a\n  colour=red\n",
      "  out=a\n" + url + "\n",
      url + "\n  checksum=sha-256=abc\n",
      url + "\n  checksum=crc32=" + sha + "\n",
      url + "\n  out=a\n  out=b\n",
      url + "\n  out=\n",
      url + " " + url + "\n",
      url + "\nftp://127.0.0.1/x\n",
      url + "\n  header=no colon\n",
      url + "\n  just-words\n",
   };
   // The files become list0, list1 and so on. The loop over all commands recognises them by "list"
   // in the path, so renaming them would silently drop the check for a line number.
   for (size_t i = 0; i < badLists.size(); i++) {
      writeFile(dir.file("list" + std::to_string(i)), badLists[i]);
   }
   writeFile(dir.file("empty-list"), "# nothing\n\n");
   // A new row should have a single fault, or it may pass for another reason than the one meant.
   // The file named "file" exists but holds just "x", so it serves where the path must be present
   // and something else is wrong; "absent" is never created. Taking one digit off sha leaves 63,
   // one too few for SHA-256.
   const std::vector<std::vector<std::string>> cases = {
      {"--no-such-option", url},
      {"-X", "PATCH", url},
      {"-o"},
      {},
      {"-k", url},
      {"-u", "user", url}, // no password, and standard input is no terminal
      {"--limit-rate", "fast", url},
      {"--limit-upload", "3X", url},
      {"--parallel-max", "0", url},
      {"--connect-timeout", "-1", url},
      {"-r", "9-3", url},
      {"-C", "1x", "-o", dir.file("f"), url},
      {"-c", "-O", url}, // an option where a file name belongs
      {"-o", "--output-dir", url},
      {"-C", "-", "--no-clobber", "-o", dir.file("f"), url},
      {"--key", dir.file("file"), url},
      {"--cert", dir.file("file"), url},
      {"--resolve", "example.org:80:localhost", url},
      {"--resolve", "example.org:0:127.0.0.1", url},
      {"--resolve", "example.org:80:127.0.0.1\r\nX-A: b", url},
      {"--resolve", "example.org:80", url},
      {"-4", "-6", url},
      {"-m", "0", url},
      {"--max-redirs", "many", url},
      {"-w", "%{no_such_variable}", "-o", dir.file("f"), url},
      {url, "--limit-rate"},
      {"-C", "-", url},
      {"-T", dir.file("absent"), url},
      {"--data-binary", "@" + dir.path(), url},
      {"--cacert", dir.file("absent"), url},
      {"--capath", dir.file("file"), url},
      {"--cacert", dir.file("file"), "--crlfile", dir.file("absent"), url},
      {"--crlfile", dir.file("file"), url},
      {"-b", dir.file("absent"), url},
      {"-o", dir.file("no/such/dir/out"), url},
      {"-o", dir.path(), url},
      {"-o", "a", "-o", "b", url},
      {"-o", dir.file("same"), "-o", dir.file("same"), url, url},
      {url, url},
      {"-O", server.url("/")},
      {"-X", "GET", "-d", "body", url},
      {"-x", "socks4://127.0.0.1:1", url},
      {"--proxy-user", "a:b", url},
      {"-H", "no colon here", url},
      {"ftp://127.0.0.1/x"},
      {"-i", dir.file("absent")},
      {"-i", dir.path()},
      {"-i", dir.file("empty-list")},
      {"-o", "a", "-i", dir.file("empty-list")},
      {"--retry", "many", url},
      {"--retry", "-1", url},
      {"--retry-delay", "-1", url},
      {"--retry-delay", "1s", url},
      {"--checksum", "sha-256=" + sha.substr(1), url},
      {"--checksum", "sha-256=" + sha, "--checksum", "sha-256=" + sha, url},
      {"-X", "HEAD", "--checksum", "sha-256=" + sha, url},
      {"--limit-rate-each", "fast", url},
      {"--json", url},
      {"--socks5", "http://127.0.0.1:1", url},
      {"--socks4", "127.0.0.1:1", "--socks5", "127.0.0.1:1", url},
      {"--compressed", "-C", "-", "-o", dir.file("f"), url},
      {"--compressed", "-r", "0-9", url},
      {"--http1.1", "--http2", url},
   };
   std::vector<std::vector<std::string>> all = cases;
   for (size_t i = 0; i < badLists.size(); i++) {
      // The shape matters: three arguments with -i in second place is how the loop below picks out
      // the runs whose message must name a line. The rows using empty-list have two or four
      // arguments, so they are not held to that.
      all.push_back({"-O", "-i", dir.file("list" + std::to_string(i))});
   }
   for (const auto &args : all) {
      SkiffRun run = runSkiff(args);
      EXPECT_EQ(run.exitCode, 2) << describeCommand(args) << "\n" << run.output;
      EXPECT_EQ(lineCount(run.output), 1u) << describeCommand(args) << "\n" << run.output;
      // rfind with position 0 can match only at the start, so this tests for a prefix and does not
      // search the whole output.
      EXPECT_EQ(run.output.rfind("skiff: ", 0), 0u) << run.output;
      if (args.size() == 3 && args[1] == "-i" && args[2].find("list") != std::string::npos) {
         EXPECT_NE(run.output.find(", line "), std::string::npos) << run.output;
      }
   }
   // Checked once after the loop, so it covers all the commands together: a single connection from
   // any of them makes the count non-zero.
   EXPECT_EQ(server.acceptedCount(), 0u);
   // Some rows and lists name their output "a" without a directory, and "-c -O" could create a
   // file called "-O". Both names are relative, so the working directory must not hold such files
   // before the test starts.
   EXPECT_FALSE(fileExists("a"));
   EXPECT_FALSE(fileExists("-O"));
}

// A missing value is named as it was written, for short and long-only
// options alike.
TEST(ExitCodes, AMissingValueNamesItsOption)
{
   // The option comes last, so nothing is left to be its value. Both --output and -o are listed
   // because the message has to repeat the spelling used: for -o it reads "skiff: option -o needs
   // a value (see skiff --help)".
   for (const char *option : {"--limit-rate", "--output-dir", "--retry", "--checksum",
                              "--parallel-max", "--output", "-o"}) {
      SkiffRun run = runSkiff({"http://127.0.0.1:1/", option});
      EXPECT_EQ(run.exitCode, 2);
      // The whole output is compared, not searched, so an extra line or a changed word fails as
      // well.
      EXPECT_EQ(run.output,
                std::string("skiff: option ") + option + " needs a value (see skiff --help)\n");
   }
}

// curl's --parallel (-Z) is taken as itself, not as an abbreviation of
// --parallel-max that would swallow the next argument.
TEST(ExitCodes, ParallelIsNotTakenForParallelMax)
{
   ScriptedServer server(Script().readRequest().respond(200, "ok"));
   ScratchDir dir("skiff-tool");
   for (const char *flag : {"--parallel", "-Z"}) {
      // The argument after the flag is -o, which is no number: if the flag were read as
      // --parallel-max, it would take -o as its value and the run could not end with 0.
      SkiffRun run = runSkiff({flag, "-o", dir.file("out"), server.url("/x")});
      EXPECT_EQ(run.exitCode, 0) << run.output;
      EXPECT_EQ(readFile(dir.file("out")), "ok");
   }
}

TEST(ExitCodes, HelpDocumentsEveryOptionAndTheCodes)
{
   SkiffRun run = runSkiff({"--help"});
   EXPECT_EQ(run.exitCode, 0);
   // This list is kept by hand, so a new option is checked only once it is added here. The codes
   // 5, 22 and 60 are padded with two spaces on both sides so that they match as separate columns
   // and not as digits inside other text.
   for (const char *option : {"--output",
                              "--remote-name",
                              "--output-dir",
                              "--request",
                              "--data",
                              "--data-binary",
                              "--upload-file",
                              "--header",
                              "--range",
                              "--continue-at",
                              "--parallel-max",
                              "--limit-rate",
                              "--limit-upload",
                              "--connect-timeout",
                              "--inactivity-timeout",
                              "--user",
                              "--basic",
                              "--digest",
                              "--ntlm",
                              "--anyauth",
                              "--cacert",
                              "--capath",
                              "--crlfile",
                              "--cookie",
                              "--cookie-jar",
                              "--proxy",
                              "--proxy-user",
                              "--socks4",
                              "--proxytunnel",
                              "--quiet",
                              "--verbose",
                              "NORVALE_HTTPSPROXY",
                              "Exit status",
                              "--input-file",
                              "--checksum",
                              "--keep-mismatch",
                              "--retry",
                              "--retry-delay",
                              "--limit-rate-each",
                              "--json",
                              "--write-out",
                              "--socks5",
                              "  5  ",
                              "--compressed",
                              "--http1.1",
                              "--http2",
                              "--http2-prior-knowledge",
                              "--no-clobber",
                              "--create-dirs",
                              "--fail",
                              "--fail-with-body",
                              "--location",
                              "--max-redirs",
                              "--max-time",
                              "--resolve",
                              "--ipv4",
                              "--ipv6",
                              "--head",
                              "--silent",
                              "--show-error",
                              "--retry-all-errors",
                              "--cert",
                              "--key",
                              "%{http_code}",
                              "  22  ",
                              "  60  "}) {
      EXPECT_NE(run.output.find(option), std::string::npos) << option;
   }
}

} // namespace
