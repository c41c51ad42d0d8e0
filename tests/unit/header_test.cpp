// The response header callback, line by line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/internal.h"
#include "log_capture.h"

namespace {

using skiff_test::LogCapture;

// Feeds raw header lines one at a time to SkiffHeaderCallback and checks what the request holds
// afterwards: the stored lines, the content information, the state of the current response in
// transfer.attempt.head, and the logged messages. No test starts a transfer, so the lines reach
// the callback only through Feed or a direct call. Lines add up in the fixture's one request, so
// the order of feeding matters: a status line begins a new response with fresh length and chunked
// state, while stored lines and content information carry over from earlier responses.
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
      // The callback takes a non-const buffer, so it works on a copy. The caller's string stays
      // intact whatever happens to those bytes, and the budget test can feed the same line many
      // times.
      std::string copy = line;
      // As with any libcurl header callback, a return value other than the byte count means
      // refusal. An empty line would compare 0 with 0 and look accepted either way, so the empty
      // buffer has a test that calls the callback directly.
      return SkiffHeaderCallback(copy.data(), 1, copy.size(), request) == copy.size();
   }
   // Returns a snapshot by value, so a test can hold one from before a line and compare it with
   // one from after.
   SkiffRecvContentInfo Info()
   {
      SkiffRecvContentInfo info;
      Skiff_GetRecvContentInfo(request, &info);
      return info;
   }
   std::vector<std::string> Stored()
   {
      std::vector<std::string> lines;
      // The count must bound this loop: the getter returns nullptr past the last line, and a
      // std::string must not be built from that.
      for (uint32_t i = 0; i < Skiff_GetNumResponseHeaders(request); i++) {
         lines.emplace_back(Skiff_GetResponseHeader(request, i));
      }
      return lines;
   }
   SkiffRequest *request = nullptr;
   // As a member it is constructed before SetUp and destroyed after TearDown, so it spans the
   // whole life of the request.
   LogCapture log;
};

TEST_F(HeaderTest, InitialContentInfo)
{
   SkiffRecvContentInfo info = Info();
   // -1 stands for unknown in the two lengths and in rangeEnd. rangeStart begins at 0, a valid
   // position, so it cannot tell whether a range was received; rangeEnd can.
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
   EXPECT_TRUE(Feed("X-Bare-LF: yes\n"));      // kept whole
   EXPECT_TRUE(Feed("Content-Length:99\r\n")); // not recognised: no space
   EXPECT_TRUE(Feed("\r\n"));
   EXPECT_EQ(Stored(),
             (std::vector<std::string>{"content-length: 1234", "X-Custom: yes", "X-Bare-LF: yes"}));
   // Still 1234: the later line without a space after the colon was accepted, but neither stored
   // nor parsed.
   EXPECT_EQ(Info().contentLength, 1234);
   // Three lines are stored, so index 3 is the first one past the end.
   EXPECT_EQ(Skiff_GetResponseHeader(request, 3), nullptr);
   // The blank line fed last closed the head.
   EXPECT_FALSE(request->transfer.attempt.head.open);
}

// Which lines are kept, which names are recognised and what chunked
// encoding takes: a table of lines, each after a status line of its own.
TEST_F(HeaderTest, LinesAndNamesTable)
{
   // Rows with a NUL inside pass an explicit byte count, since a string built from the bare
   // literal would end at the NUL. In the first of them 22 is 17 for "Content-Length: 3", 1 for
   // the NUL, 2 for " 4" and 2 for the line end; the value read is 3.
   struct Case {
      std::string line;
      // Independent of stored: "Content-Length: 9 " is kept and then refused, because the trailing
      // space spoils the number.
      bool accepted;
      const char *stored; // nullptr: not kept
      // -1 means that the response must have no length at all, not that the length is -1.
      int64_t contentLength;
      bool chunked;
   } cases[] = {
      {"Content-Length: 7\r\n", true, "Content-Length: 7", 7, false},
      {"cOnTeNt-LeNgTh: 8\r\n", true, "cOnTeNt-LeNgTh: 8", 8, false},
      {"Content-Lengthy: 9\r\n", true, "Content-Lengthy: 9", -1, false},
      {"Content-Length : 9\r\n", true, "Content-Length : 9", -1, false},
      {"Content-Length:\t9\r\n", true, nullptr, -1, false},
      {"Content-Length: 9\n", false, nullptr, -1, false},
      {"Content-Length: 9 \r\n", false, "Content-Length: 9 ", -1, false},
      {std::string("Content-Length: 3\0 4\r\n", 22), true, "Content-Length: 3", 3, false},
      {std::string("X-A\0: b\r\n", 9), true, nullptr, -1, false},
      {std::string("X-A: b\0c\r\n", 10), true, "X-A: b", -1, false},
      // Bytes that differ from a name's only in the bit that tells cases
      // apart, or in the top bit, are not its letters.
      {"Content\rLength: 5\r\n", true, "Content\rLength: 5", -1, false},
      {"Content-Length\x1a 5\r\n", true, nullptr, -1, false},
      {"Content-L\xc5ngth: 5\r\n", true, "Content-L\xc5ngth: 5", -1, false},
      {std::string("CONTENT-LENGTH\0 5\r\n", 19), true, nullptr, -1, false},
      {"Content-Types: x\r\n", true, "Content-Types: x", -1, false},
      {"Content-: x\r\n", true, "Content-: x", -1, false},
      {"Content: x\r\n", true, "Content: x", -1, false},
      {"c: x\r\n", true, "c: x", -1, false},
      {"D: x\r\n", true, "D: x", -1, false},
      {"DATE: Mon, 01 Jan 2024 00:00:00 GMT\r\n", true, "DATE: Mon, 01 Jan 2024 00:00:00 GMT", -1,
       false},
      {"LAST-MODIFIED: x\r\n", true, "LAST-MODIFIED: x", -1, false},
      {"Last-Modified: \r\n", false, nullptr, -1, false},
      {"Accept-Ranges: bytes\r\n", true, "Accept-Ranges: bytes", -1, false},
      {"Accept-Ranges:bytes\r\n", true, nullptr, -1, false},
      {"X-Odd:a: b\r\n", true, "X-Odd:a: b", -1, false},
      {"X-Colon:b\r\n", true, nullptr, -1, false},
      {"X-End:\r\n", true, nullptr, -1, false},
      {"X-End: \r\n", true, "X-End: ", -1, false},
      {"X-Bare-CR: v\r", true, "X-Bare-CR: v\r", -1, false},
      {"X-LF: v\n", true, "X-LF: v", -1, false},
      {"X-CRLF: v\r\r\n", true, "X-CRLF: v\r", -1, false},
      {"Transfer-Encoding: chunked\r\n", true, "Transfer-Encoding: chunked", -1, true},
      {"TRANSFER-ENCODING:CHUNKED\r\n", true, nullptr, -1, true},
      {"Transfer-Encoding: gzip,chunked\n", true, "Transfer-Encoding: gzip,chunked", -1, true},
      {"Transfer-Encoding: gzip\r\n", true, "Transfer-Encoding: gzip", -1, false},
      {"Transfer-Encoding: chunke\r\n", true, "Transfer-Encoding: chunke", -1, false},
      {"Transfer-Encoding : chunked\r\n", true, "Transfer-Encoding : chunked", -1, false},
      {"Transfer-Encodings: chunked\r\n", true, "Transfer-Encodings: chunked", -1, false},
      {std::string("Transfer-Encoding: x\0chunked\r\n", 30), true, "Transfer-Encoding: x", -1,
       false},
      {"X-Transfer-Encoding: chunked\r\n", true, "X-Transfer-Encoding: chunked", -1, false},
      {"HTTP/1.1 200 OK\r\n", true, nullptr, -1, false},
      {"\n", true, nullptr, -1, false},
      {"a\n", true, nullptr, -1, false},
      {": \r\n", true, ": ", -1, false},
   };
   for (const Case &c : cases) {
      std::string shown = c.line;
      for (char &ch : shown) {
         // Makes the control bytes visible in a failure message: "a\n" is shown as "aN".
         ch = ch == '\0' ? '0' : ch == '\r' ? 'R' : ch == '\n' ? 'N' : ch;
      }
      SCOPED_TRACE(shown);
      // Clears the length and chunked state of the row before. Without it a Content-Length row
      // after a chunked one would be refused as a contradiction.
      ASSERT_TRUE(Feed("HTTP/1.1 200 OK\r\n"));
      // Stored lines are not dropped by a new status line, so each row is measured against the
      // count just before it; a kept line lands at exactly this index.
      const uint32_t before = Skiff_GetNumResponseHeaders(request);
      EXPECT_EQ(Feed(c.line), c.accepted);
      if (c.stored == nullptr) {
         EXPECT_EQ(Skiff_GetNumResponseHeaders(request), before);
      } else {
         ASSERT_EQ(Skiff_GetNumResponseHeaders(request), before + 1);
         EXPECT_STREQ(Skiff_GetResponseHeader(request, before), c.stored);
      }
      // Checked in the head and not through Info(), which can still report values from an earlier
      // response.
      EXPECT_EQ(request->transfer.attempt.head.hasLength, c.contentLength >= 0);
      if (c.contentLength >= 0) {
         EXPECT_EQ(request->transfer.attempt.head.length, c.contentLength);
      }
      // Checked for rows that store nothing too: "TRANSFER-ENCODING:CHUNKED" has no space and is
      // not kept, yet it still switches chunked on.
      EXPECT_EQ(request->transfer.attempt.head.chunked, c.chunked);
   }
}

TEST_F(HeaderTest, LongLinesAreStoredWhole)
{
   std::string value(1000, 'v');
   // One name that is not recognised and one that is, so both ways through the callback are shown
   // to store the value uncut.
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
      // Value lengths jump about instead of growing steadily: i = 18 gives 666 letters, i = 19
      // gives 703 % 700 = 3. For i = 0 the value is empty and the line "X-0: " must still be
      // stored.
      std::string line =
         "X-" + std::to_string(i) + ": " + std::string((i * 37) % 700, 'a' + i % 26);
      ASSERT_TRUE(Feed(line + "\r\n"));
      fed.push_back(line);
      early.push_back(Skiff_GetResponseHeader(request, static_cast<uint32_t>(i)));
   }
   ASSERT_EQ(Skiff_GetNumResponseHeaders(request), 300u);
   EXPECT_EQ(Stored(), fed);
   for (uint32_t i = 0; i < 300; i++) {
      // Compares addresses, not text; Stored() has covered the text. Storage that moved its lines
      // when growing would fail here, and pointers already given to callers would dangle.
      EXPECT_EQ(Skiff_GetResponseHeader(request, i), early[i]) << i;
   }
   EXPECT_EQ(Skiff_GetResponseHeader(request, 300), nullptr);
   // The largest index, where a bound check written as index + 1 would wrap to 0 and let it
   // through.
   EXPECT_EQ(Skiff_GetResponseHeader(request, UINT32_MAX), nullptr);
}

TEST_F(HeaderTest, ContentRangeForms)
{
   EXPECT_TRUE(Feed("HTTP/1.1 206 Partial Content\r\n"));
   EXPECT_TRUE(Feed("Content-Range: bytes 0-99/1000\r\n"));
   SkiffRecvContentInfo info = Info();
   EXPECT_EQ(info.rangeStart, 0);
   EXPECT_EQ(info.rangeEnd, 99);
   EXPECT_EQ(info.totalLength, 1000);
   // A second range in the same response replaces the first. It names no total, so totalLength
   // returns to -1 instead of keeping 1000.
   EXPECT_TRUE(Feed("CONTENT-RANGE: BYTES 100-199\r\n"));
   info = Info();
   EXPECT_EQ(info.rangeStart, 100);
   EXPECT_EQ(info.rangeEnd, 199);
   EXPECT_EQ(info.totalLength, -1);
   // The answer to a range that cannot be satisfied: only the length.
   EXPECT_TRUE(Feed("HTTP/1.1 416 Range Not Satisfiable\r\n"));
   // This form is accepted after a 416; RefusalsLogTheirMessageAndLeaveTheInfo expects the same
   // line to be refused after a 206.
   EXPECT_TRUE(Feed("Content-Range: bytes */1000\r\n"));
   info = Info();
   EXPECT_EQ(info.totalLength, 1000);
   // Left over from the 206 response, as the 416 line carries no positions.
   EXPECT_EQ(info.rangeEnd, 199);
}

// Values that contradict each other or the status are refused, each in a
// response of its own; the content information keeps what came before.
TEST_F(HeaderTest, ContradictionsAreRefused)
{
   // The limits in numbers: positions count from 0, so 0-99 fits a total of 100 but not 50. The
   // range 0-9 spans 10 bytes, so a Content-Length of 10 agrees with it and 5 does not, whichever
   // of the two lines comes first.
   struct Case {
      const char *status;
      std::vector<const char *> lines; // the last one is refused
      // nullptr marks a row whose last line is accepted like the others.
      const char *message;
   } cases[] = {
      {"206", {"Content-Range: bytes 100-50/200\r\n"}, "The positions contradict each other"},
      {"206", {"Content-Range: bytes 0-99/50\r\n"}, "The positions contradict each other"},
      {"206", {"Content-Range: bytes 0-99/100\r\n"}, nullptr},
      {"206", {"Content-Range: bytes 0-9/-7\r\n"}, "<digits>-<digits>/<digits> expected"},
      {"206", {"Content-Range: bytes 0-9/-1\r\n"}, "<digits>-<digits>/<digits> expected"},
      {"206", {"Content-Range: bytes -5-9/20\r\n"}, "Parsing Content-Range header failed"},
      // Parsed whatever the status; refused only where it contradicts.
      {"200", {"Content-Range: bytes 0-9/20\r\n"}, nullptr},
      {"416", {"Content-Range: bytes 0-9/20\r\n"}, nullptr},
      {"200",
       {"Content-Length: 5\r\n", "Content-Range: bytes 0-9/20\r\n"},
       "Content-Length differs"},
      {"200", {"Content-Range: bytes 9-0/20\r\n"}, "The positions contradict each other"},
      {"416", {"Content-Range: bytes */-1\r\n"}, "*/<digits> expected"},
      {"206",
       {"Content-Length: 5\r\n", "Content-Range: bytes 0-9/20\r\n"},
       "Content-Length differs"},
      {"206",
       {"Content-Range: bytes 0-9/20\r\n", "Content-Length: 5\r\n"},
       "differs from the Content-Range"},
      {"206", {"Content-Range: bytes 0-9/20\r\n", "Content-Length: 10\r\n"}, nullptr},
      {"200", {"Content-Length: 2\r\n", "Content-Length: 3\r\n"}, "contradict each other"},
      {"200", {"Content-Length: 2\r\n", "Content-Length: 2\r\n"}, nullptr},
      {"200", {"Content-Length: -2\r\n"}, "Unexpected error parsing Content-Length"},
      {"200", {"Transfer-Encoding: chunked\r\n", "Content-Length: 2\r\n"}, "beside chunked"},
      {"200", {"Content-Length: 2\r\n", "transfer-encoding: gzip, CHUNKED\r\n"}, "beside chunked"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.status) + " " + c.lines.back());
      // Several rows expect the same message, so one left from an earlier row would hide a missing
      // one.
      log.Clear();
      ASSERT_TRUE(Feed(std::string("HTTP/1.1 ") + c.status + " X\r\n"));
      const SkiffRecvContentInfo before = Info();
      // Feeds all lines but the last; these only set the scene and must be accepted.
      for (size_t i = 0; i + 1 < c.lines.size(); i++) {
         ASSERT_TRUE(Feed(c.lines[i]));
      }
      EXPECT_EQ(Feed(c.lines.back()), c.message == nullptr) << log.All();
      if (c.message != nullptr) {
         EXPECT_TRUE(log.Contains(c.message)) << log.All();
         // With more lines, the accepted ones may already have changed the information since the
         // snapshot: a leading "Content-Length: 5" sets contentLength rightly.
         if (c.lines.size() == 1) {
            const SkiffRecvContentInfo after = Info();
            EXPECT_EQ(after.rangeEnd, before.rangeEnd);
            EXPECT_EQ(after.totalLength, before.totalLength);
            EXPECT_EQ(after.contentLength, before.contentLength);
         }
      }
      // Ends the response, which must work even after a refused line.
      ASSERT_TRUE(Feed("\r\n"));
   }
}

// Every line counts against one budget per response, trailers too; a new
// response starts its own, up to twenty times it per transfer.
TEST_F(HeaderTest, HeaderBytesHaveABudget)
{
   const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
   ASSERT_TRUE(Feed("HTTP/1.1 200 OK\r\n"));
   // The length of the status line just fed: 15 characters and the line end.
   size_t fed = 17;
   // A filler line is 10 + 1000 + 2 = 1012 bytes. The loop stops when one more would pass the
   // budget; reaching it exactly is still allowed.
   while (fed + line.size() <= SKIFF_HEADER_BUDGET) {
      ASSERT_TRUE(Feed(line));
      fed += line.size();
   }
   EXPECT_FALSE(Feed(line));
   EXPECT_EQ(request->result.localError, SKIFF_ERROR_HEADER_TOO_LARGE);
   EXPECT_TRUE(log.Contains("header lines passed"));

   // Responses each under the budget, until the transfer's sum is spent.
   request->result.localError = 0;
   const std::string status = "HTTP/1.1 100 Continue\r\n";
   const uint64_t limit = 20 * static_cast<uint64_t>(SKIFF_HEADER_BUDGET);
   uint64_t total = fed + line.size(); // the refused line counted too
   bool refused = false;
   // Each round feeds at most 23 + 200 * 1012 = 202423 bytes. The cap of 100 rounds ends the loop
   // if no refusal ever comes.
   for (int responses = 0; !refused && responses < 100; responses++) {
      refused = !Feed(status);
      total += status.size();
      for (int i = 0; !refused && i < 200; i++) {
         refused = !Feed(line);
         total += line.size();
      }
   }
   EXPECT_TRUE(refused);
   EXPECT_GT(total, limit);
   // Together with the check above this pins the refusal to the very line that crossed the limit:
   // without that line the sum was still within it.
   EXPECT_LE(total, limit + line.size());
   EXPECT_EQ(request->result.localError, SKIFF_ERROR_HEADER_TOO_LARGE);
}

TEST_F(HeaderTest, RefusalsLogTheirMessageAndLeaveTheInfo)
{
   struct Case {
      const char *line;
      const char *message;
      // Content-Range failures log a second, general message after the specific one; the other
      // rows must not log it.
      bool rangeFailure;
   } cases[] = {
      {"Content-Length: 12x\r\n", "Skiff: Unexpected error parsing Content-Length.\n", false},
      {"Content-Length: \r\n", "Skiff: Unexpected error parsing header.\n", false},
      {"Content-Type: \r\n", "Skiff: Unexpected error parsing header.\n", false},
      {"Date: Mon\n", "Skiff: Unexpected error parsing header.\n", false},
      {"Content-Type: text/html", "Skiff: Unexpected error parsing header.\n", false},
      {"X", "Skiff: Unexpected error null-terminating unknown header.\n", false},
      {"\r", "Skiff: Unexpected error null-terminating unknown header.\n", false},
      {"Content-Range: bytes */1000\r\n",
       "Skiff: Error parsing Content-Range. <digits>- expected.\n", true},
      {"Content-Range: bytes 0-99/*\r\n",
       "Skiff: Error parsing Content-Range. <digits>-<digits>/<digits> expected.\n", true},
      {"Content-Range: items 0-9\r\n",
       "Skiff: Error parsing Content-Range. Range-Type bytes expected.\n", true},
      {"Content-Range: bytes 0-x/10\r\n",
       "Skiff: Error parsing Content-Range. <digits>-<digits> expected.\n", true},
      {"Content-Range: bytes\r\n",
       "Skiff: Error parsing Content-Range. Range-Type bytes expected.\n", true},
   };
   // One status line serves all rows. That works because each row is refused and so leaves nothing
   // behind for the next to contradict.
   ASSERT_TRUE(Feed("HTTP/1.1 206 Partial Content\r\n"));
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
   // Returning 0 for 0 bytes equals the size passed in, so libcurl would not take it as an error.
   EXPECT_EQ(SkiffHeaderCallback(empty, 1, 0, request), 0u);
   EXPECT_TRUE(log.Contains(
      "Skiff: Header callback called with empty buffer. Not expected. No harm. Nothing to do.\n"));
}

TEST_F(HeaderTest, LaterResponsesReplaceOnlyWhatTheyCarry)
{
   EXPECT_TRUE(Feed("HTTP/1.1 206 Partial Content\r\n"));
   EXPECT_TRUE(Feed("Content-Length: 10\r\n"));
   EXPECT_TRUE(Feed("Content-Range: bytes 0-9/20\r\n"));
   EXPECT_TRUE(Feed("\r\n"));
   EXPECT_TRUE(Feed("HTTP/1.1 200 OK\r\n"));
   // Accepted although the earlier response had the range 0-9, which spans 10 bytes: lines are
   // checked for contradictions only within their own response.
   EXPECT_TRUE(Feed("Content-Length: 5\r\n"));
   SkiffRecvContentInfo info = Info();
   EXPECT_EQ(info.contentLength, 5);
   EXPECT_EQ(info.totalLength, 20);
   // Two lines from the first response and one from the second.
   EXPECT_EQ(Stored().size(), 3u);
}

TEST_F(HeaderTest, NullArgumentsOfTheQuery)
{
   // Both arguments are null here, and the request is the one reported.
   Skiff_GetRecvContentInfo(nullptr, nullptr);
   EXPECT_TRUE(log.Contains("Skiff: Skiff_GetRecvContentInfo: Invalid request.\n"));
   Skiff_GetRecvContentInfo(request, nullptr);
   EXPECT_TRUE(log.Contains("Skiff: Skiff_GetRecvContentInfo: Invalid contentInfo.\n"));
}

} // namespace
