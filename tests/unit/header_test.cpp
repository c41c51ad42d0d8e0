// The response header callback, line by line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/internal.h"
#include "log_capture.h"

namespace {

using skiff_test::LogCapture;

class HeaderTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      request = Skiff_CreateRequest("http://127.0.0.1/", SKIFF_METHOD_GET, nullptr, nullptr, "");
   }
   void TearDown() override { Skiff_FreeRequest(request); }
   // Feeds one line; true when the callback accepted it.
   bool Feed(const std::string &line)
   {
      std::string copy = line;
      return SkiffHeaderCallback(copy.data(), 1, copy.size(), request) == copy.size();
   }
   SkiffRecvContentInfo Info()
   {
      SkiffRecvContentInfo info;
      Skiff_GetRecvContentInfo(request, &info);
      return info;
   }
   std::vector<std::string> Stored()
   {
      std::vector<std::string> lines;
      for (uint32_t i = 0; i < Skiff_GetNumResponseHeaders(request); i++) {
         lines.emplace_back(Skiff_GetResponseHeader(request, i));
      }
      return lines;
   }
   SkiffRequest *request = nullptr;
   LogCapture log;
};

TEST_F(HeaderTest, InitialContentInfo)
{
   SkiffRecvContentInfo info = Info();
   EXPECT_EQ(info.totalLength, -1);
   EXPECT_EQ(info.contentLength, -1);
   EXPECT_EQ(info.rangeStart, 0);
   EXPECT_EQ(info.rangeEnd, -1);
}

TEST_F(HeaderTest, StoresNameValueLinesAndSkipsTheRest)
{
   EXPECT_TRUE(Feed("HTTP/1.1 200 OK\r\n"));
   EXPECT_TRUE(Feed("content-length: 1234\r\n"));
   EXPECT_TRUE(Feed("X-Custom: yes\r\n"));
   EXPECT_TRUE(Feed("X-Bare-LF: yes\n")); // loses its last character
   EXPECT_TRUE(Feed("Content-Length:99\r\n")); // not recognised: no space
   EXPECT_TRUE(Feed("\r\n"));
   EXPECT_EQ(Stored(), (std::vector<std::string>{"content-length: 1234", "X-Custom: yes",
                                                 "X-Bare-LF: ye"}));
   EXPECT_EQ(Info().contentLength, 1234);
   EXPECT_EQ(Skiff_GetResponseHeader(request, 3), nullptr);
   EXPECT_STREQ(Skiff_GetResponseHeader(request, 2), "X-Bare-LF: ye");
}

TEST_F(HeaderTest, LongLinesAreStoredWhole)
{
   std::string value(1000, 'v');
   EXPECT_TRUE(Feed("X-Long: " + value + "\r\n"));
   EXPECT_TRUE(Feed("Content-Type: " + value + "\r\n"));
   EXPECT_EQ(Stored(), (std::vector<std::string>{"X-Long: " + value, "Content-Type: " + value}));
}

// Many lines of mixed lengths, some longer than a block: each is found at
// its index, and a line handed out early keeps its address and text.
TEST_F(HeaderTest, EveryLineStaysAtItsIndexAndItsAddress)
{
   std::vector<std::string> fed;
   std::vector<const char *> early;
   for (int i = 0; i < 300; i++) {
      std::string line = "X-" + std::to_string(i) + ": " + std::string((i * 37) % 700, 'a' + i % 26);
      ASSERT_TRUE(Feed(line + "\r\n"));
      fed.push_back(line);
      early.push_back(Skiff_GetResponseHeader(request, static_cast<uint32_t>(i)));
   }
   ASSERT_EQ(Skiff_GetNumResponseHeaders(request), 300u);
   EXPECT_EQ(Stored(), fed);
   for (uint32_t i = 0; i < 300; i++) {
      EXPECT_EQ(Skiff_GetResponseHeader(request, i), early[i]) << i;
   }
   EXPECT_EQ(Skiff_GetResponseHeader(request, 300), nullptr);
   EXPECT_EQ(Skiff_GetResponseHeader(request, UINT32_MAX), nullptr);
}

TEST_F(HeaderTest, ContentRangeForms)
{
   EXPECT_TRUE(Feed("Content-Range: bytes 0-99/1000\r\n"));
   SkiffRecvContentInfo info = Info();
   EXPECT_EQ(info.rangeStart, 0);
   EXPECT_EQ(info.rangeEnd, 99);
   EXPECT_EQ(info.totalLength, 1000);
   EXPECT_TRUE(Feed("CONTENT-RANGE: BYTES 100-199\r\n"));
   info = Info();
   EXPECT_EQ(info.rangeStart, 100);
   EXPECT_EQ(info.rangeEnd, 199);
   EXPECT_EQ(info.totalLength, -1);
}

TEST_F(HeaderTest, RefusalsLogTheirMessageAndLeaveTheInfo)
{
   struct Case {
      const char *line;
      const char *message;
      bool rangeFailure;
   } cases[] = {
      {"Content-Length: 12x\r\n", "Skiff: Unexpected error parsing Content-Length.\n", false},
      {"Content-Length: \r\n", "Skiff: Unexpected error parsing header.\n", false},
      {"Content-Type: \r\n", "Skiff: Unexpected error parsing header.\n", false},
      {"Date: Mon\n", "Skiff: Unexpected error parsing header.\n", false},
      {"Content-Type: text/html", "Skiff: Unexpected error parsing header.\n", false},
      {"X", "Skiff: Unexpected error null-terminating unknown header.\n", false},
      {"\n\n", "Skiff: Unexpected error null-terminating unknown header.\n", false},
      {"Content-Range: bytes */1000\r\n", "Skiff: Error parsing Content-Range. <digits>- expected.\n", true},
      {"Content-Range: bytes 0-99/*\r\n",
       "Skiff: Error parsing Content-Range. <digits>-<digits>/<digits> expected.\n", true},
      {"Content-Range: items 0-9\r\n", "Skiff: Error parsing Content-Range. Range-Type bytes expected.\n", true},
      {"Content-Range: bytes 0-x/10\r\n",
       "Skiff: Error parsing Content-Range. <digits>-<digits> expected.\n", true},
      {"Content-Range: bytes\r\n", "Skiff: Error parsing Content-Range. Range-Type bytes expected.\n", true},
   };
   for (const Case &c : cases) {
      log.Clear();
      EXPECT_FALSE(Feed(c.line)) << c.line;
      EXPECT_TRUE(log.Contains(c.message)) << c.line << "\n" << log.All();
      EXPECT_EQ(log.Contains("Skiff: Parsing Content-Range header failed.\n"), c.rangeFailure)
         << c.line;
      SkiffRecvContentInfo info = Info();
      EXPECT_EQ(info.contentLength, -1) << c.line;
      EXPECT_EQ(info.totalLength, -1) << c.line;
      EXPECT_EQ(info.rangeEnd, -1) << c.line;
   }
   // A line that fails to parse was stored first.
   EXPECT_EQ(Stored().front(), "Content-Length: 12x");
}

TEST_F(HeaderTest, EmptyBufferIsLoggedAndHarmless)
{
   char empty[1] = {0};
   EXPECT_EQ(SkiffHeaderCallback(empty, 1, 0, request), 0u);
   EXPECT_TRUE(log.Contains("Skiff: Header callback called with empty buffer. Not expected. No harm. Nothing to do.\n"));
}

TEST_F(HeaderTest, LaterResponsesReplaceOnlyWhatTheyCarry)
{
   EXPECT_TRUE(Feed("Content-Length: 10\r\n"));
   EXPECT_TRUE(Feed("Content-Range: bytes 0-9/20\r\n"));
   EXPECT_TRUE(Feed("\r\n"));
   EXPECT_TRUE(Feed("Content-Length: 5\r\n"));
   SkiffRecvContentInfo info = Info();
   EXPECT_EQ(info.contentLength, 5);
   EXPECT_EQ(info.totalLength, 20);
   EXPECT_EQ(Stored().size(), 3u);
}

TEST_F(HeaderTest, NullArgumentsOfTheQuery)
{
   Skiff_GetRecvContentInfo(nullptr, nullptr);
   EXPECT_TRUE(log.Contains("Skiff: Skiff_GetRecvContentInfo: Invalid request.\n"));
   Skiff_GetRecvContentInfo(request, nullptr);
   EXPECT_TRUE(log.Contains("Skiff: Skiff_GetRecvContentInfo: Invalid contentInfo.\n"));
}

} // namespace
