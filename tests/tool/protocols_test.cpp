// Decompression and the HTTP version of a transfer.
#include <gtest/gtest.h>

#include <memory>

#include "fixtures.h"
#include "tool_helpers.h"

using namespace skiff_test;
using namespace skiff_tool_test;

namespace {

class Protocols : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      h2cPort = freePort();
      const TestCerts &certs = TestCerts::get();
      // The plain and TLS listeners of the fixture, with HTTP/2 on TLS, and
      // one more plain listener that speaks HTTP/2 only (h2c).
      server = std::make_unique<Nginx>(
         NginxConfig()
            .standardLocations()
            .tls(certs.serverCert, certs.serverKey)
            .http2()
            .httpDirectives("server { listen 127.0.0.1:" + std::to_string(h2cPort) +
                            " http2; root {{docroot}}; }"));
      text = std::string(200000, '\0');
      for (size_t i = 0; i < text.size(); i++) text[i] = "skiff compresses well\n"[i % 22];
      server->writeFile("words.txt", text);
   }
   static void TearDownTestSuite() { server.reset(); }

   static inline std::unique_ptr<Nginx> server;
   static inline int h2cPort = 0;
   static inline std::string text;
   ScratchDir dir{"skiff-tool"};
};

TEST_F(Protocols, CompressedBodiesAreWrittenDecoded)
{
   SplitRun run =
      runSkiffSplit({"-v", "--compressed", "--json", "--checksum", "sha-256=" + sha256Hex(text),
                     "-o", dir.file("words"), server->url("/gzip/words.txt")});
   ASSERT_EQ(run.exitCode, 0) << run.err;
   EXPECT_TRUE(readFile(dir.file("words")) == text);
   // It came encoded: the trace shows the answer's header.
   EXPECT_NE(run.err.find("Content-Encoding: gzip"), std::string::npos) << run.err;
   std::vector<nlohmann::json> report = parseJsonLines(run.out);
   ASSERT_EQ(report.size(), 2u) << run.out;
   EXPECT_EQ(report[0]["size"], text.size());

   // Without the option nothing is asked for and nothing decoded.
   SplitRun plain = runSkiffSplit({"-v", "-o", dir.file("plain"), server->url("/gzip/words.txt")});
   ASSERT_EQ(plain.exitCode, 0) << plain.err;
   EXPECT_EQ(plain.err.find("Content-Encoding"), std::string::npos) << plain.err;
   EXPECT_TRUE(readFile(dir.file("plain")) == text);
}

TEST_F(Protocols, TheVersionAskedForIsTheVersionUsed)
{
   const std::string ca = TestCerts::get().caFile;
   const std::string tls = server->tlsUrl("/hello.txt");
   const std::string h2c = "http://127.0.0.1:" + std::to_string(h2cPort) + "/hello.txt";
   struct Case {
      std::vector<std::string> args;
      int code;
      const char *version; // in the JSON; nullptr for none
   } cases[] = {
      {{"--http2", tls}, 0, "HTTP/2"},
      {{"--http1.1", tls}, 0, "HTTP/1.1"},
      {{"--http2", server->url("/hello.txt")}, 0, "HTTP/1.1"},
      {{"--http2-prior-knowledge", h2c}, 0, "HTTP/2"},
      // A server that speaks HTTP/1.1 only fails a transfer that insists.
      {{"--http2-prior-knowledge", server->url("/hello.txt")}, 3, nullptr},
   };
   for (const Case &c : cases) {
      std::vector<std::string> args{"--json", "--cacert", ca, "-o", dir.file("out")};
      args.insert(args.end(), c.args.begin(), c.args.end());
      SCOPED_TRACE(describeCommand(args));
      SplitRun run = runSkiffSplit(args);
      EXPECT_EQ(run.exitCode, c.code) << run.err;
      std::vector<nlohmann::json> report = parseJsonLines(run.out);
      ASSERT_EQ(report.size(), 2u) << run.out;
      if (c.version != nullptr) {
         EXPECT_EQ(report[0]["http_version"], c.version) << report[0].dump();
         EXPECT_EQ(readFile(dir.file("out")), "Hello from nginx\n");
      } else {
         EXPECT_TRUE(report[0]["http_version"].is_null()) << report[0].dump();
         EXPECT_EQ(report[0]["result"], "failed");
      }
   }
}

// Many files from one server share its connections as HTTP/2 streams:
// over TLS by default, and over h2c with prior knowledge.
TEST_F(Protocols, ManyFilesFromOneServerShareAFewConnections)
{
   const int files = 2000;
   std::string list;
   std::string h2cList;
   for (int i = 0; i < files; i++) {
      std::string name = "many/" + std::to_string(i) + ".txt";
      server->writeFile(name, "file " + std::to_string(i) + "\n");
      list += server->tlsUrl("/" + name) + "\n  out=" + std::to_string(i) + "\n";
      if (i < 200) {
         h2cList += "http://127.0.0.1:" + std::to_string(h2cPort) + "/" + name +
                    "\n  out=" + std::to_string(i) + "\n";
      }
   }
   writeFile(dir.file("tls.list"), list);
   writeFile(dir.file("h2c.list"), h2cList);
   struct Case {
      const char *what;
      std::vector<std::string> args;
      int count;
      bool shared; // h2c connections are not shared (libcurl 7.88 fails their reuse)
   } cases[] = {
      {"https", {"--parallel-max", "50", "-i", dir.file("tls.list")}, files, true},
      {"h2c", {"--http2-prior-knowledge", "-i", dir.file("h2c.list")}, 200, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::string out = dir.file(std::string("out-") + c.what);
      std::vector<std::string> args{"--json", "--cacert", TestCerts::get().caFile, "--output-dir",
                                    out};
      args.insert(args.end(), c.args.begin(), c.args.end());
      SplitRun run = runSkiffSplit(args, std::chrono::seconds(100));
      ASSERT_EQ(run.exitCode, 0) << run.err.substr(0, 4000);
      std::vector<nlohmann::json> report = parseJsonLines(run.out);
      ASSERT_EQ(report.size(), static_cast<size_t>(c.count) + 1);
      for (int i = 0; i < c.count; i += 97) {
         EXPECT_EQ(readFile(out + "/" + std::to_string(i)), "file " + std::to_string(i) + "\n");
      }
      for (size_t i = 0; i + 1 < report.size(); i += 97) {
         EXPECT_EQ(report[i]["http_version"], "HTTP/2") << report[i].dump();
      }
      const nlohmann::json &summary = report.back();
      EXPECT_EQ(summary["ok"], c.count) << summary.dump();
      // At least the first, at most a handful: the streams of one are many.
      EXPECT_GE(summary["connections"], 1) << summary.dump();
      if (c.shared) {
         EXPECT_LE(summary["connections"], 4) << summary.dump();
      }
      EXPECT_NE(run.err.find(" connection"), std::string::npos);
   }
}

} // namespace
