// Base services: number parsing, searching, URLs, the buffer, the table.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "platform/os.h"
#include "util/util.h"

namespace {

// Checks the helper functions for numbers, strings, URLs, growing buffers, pointer sets and clocks
// through direct calls, mostly with tables of inputs and expected results. There is no fixture,
// and each test builds the objects it needs. Two hooks reach further than a single object:
// DynBuf_FailNextGrowths makes coming growths fail and SkiffOsStepWallClockForTest shifts the wall
// clock. The tests using them consume the failure or undo the shift, so that later tests are not
// disturbed.
TEST(StrToInt64, AcceptsOnlyWholeSignedDecimals)
{
   struct Case {
      const char *text;
      bool ok;
      int64_t value;
   } cases[] = {
      {"0", true, 0},
      {"1234", true, 1234},
      {"-17", true, -17},
      {"+5", true, 5},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"12a", false, 0},
      {" 12", false, 0},
      {"12 ", false, 0},
      {"*", false, 0},
   };
   for (const Case &c : cases) {
      // A marker that no row expects as its result: a refused text must leave the output
      // untouched. One more than INT64_MAX is refused, not clamped.
      int64_t value = 42;
      EXPECT_EQ(StrUtil_StrToInt64(&value, c.text), c.ok) << c.text;
      EXPECT_EQ(value, c.ok ? c.value : 42) << c.text;
   }
}

TEST(GetNextInt64Token, StopsOnTheDelimiterAndRejectsBadTokens)
{
   const char *s = "100-199/1000";
   unsigned index = 0;
   int64_t v = 0;
   ASSERT_TRUE(StrUtil_GetNextInt64Token(&v, &index, s, "-"));
   EXPECT_EQ(v, 100);
   EXPECT_EQ(s[index], '-');
   // The index stops on the delimiter, here 3, and the caller must step over it. Otherwise the
   // next token would begin at the '-' and be "-199".
   index++;
   ASSERT_TRUE(StrUtil_GetNextInt64Token(&v, &index, s, "/"));
   EXPECT_EQ(v, 199);
   EXPECT_EQ(s[index], '/');

   index = 0;
   EXPECT_FALSE(StrUtil_GetNextInt64Token(&v, &index, "*/1000", "-"));
   index = 0;
   EXPECT_FALSE(StrUtil_GetNextInt64Token(&v, &index, "-5", "-")); // empty token
   index = 10;
   // Index 10 lies beyond the end of the five-character text and must be refused.
   EXPECT_FALSE(StrUtil_GetNextInt64Token(&v, &index, "short", "-"));
}

TEST(Atoi, ReadsLikeTheCRuntimeAndSaturates)
{
   EXPECT_EQ(Str_Atoi("3128"), 3128);
   EXPECT_EQ(Str_Atoi("  42xyz"), 42);
   EXPECT_EQ(Str_Atoi("-7"), -7);
   EXPECT_EQ(Str_Atoi("abc"), 0);
   EXPECT_EQ(Str_Atoi(""), 0);
   // Out-of-range text is clamped to the nearest limit, where the C standard leaves atoi
   // undefined.
   EXPECT_EQ(Str_Atoi("99999999999999999999"), INT_MAX);
   EXPECT_EQ(Str_Atoi("-99999999999999999999"), INT_MIN);
}

TEST(Strings, CaselessPrefixAndBoundedSearch)
{
   EXPECT_TRUE(StrUtil_CaselessStartsWith("BYTES 0-1", "bytes "));
   EXPECT_FALSE(StrUtil_CaselessStartsWith("byte", "bytes "));
   const char text[] = "Name: value";
   EXPECT_EQ(Str_Strnstr(text, ": ", strlen(text)), text + 4);
   // Five bytes cover only "Name:", without the space.
   EXPECT_EQ(Str_Strnstr(text, ": ", 5), nullptr); // needle crosses the bound
   const char cut[] = "ab\0: c";
   // sizeof gives 7 with the final NUL, so the bound is 6 and takes in the ": " behind the inner
   // NUL. strlen would give 2 and prove nothing.
   EXPECT_EQ(Str_Strnstr(cut, ": ", sizeof cut - 1), nullptr); // the text ends at its NUL
   EXPECT_EQ(Str_Strnstr(text, "", 0), text);
   char buf[8];
   EXPECT_EQ(Str_Snprintf(buf, sizeof buf, "%s", "1234567"), 7);
   // Text that does not fit gives a negative result, unlike the standard snprintf, which returns
   // the length needed. The buffer is still terminated.
   EXPECT_LT(Str_Snprintf(buf, sizeof buf, "%s", "12345678"), 0);
   EXPECT_EQ(buf[7], '\0');
}

TEST(HttpURI, DecodesCredentialsHostAndPort)
{
   // Credentials are split before they are decoded, so "p%3Ass" yields "p:ss" and its colon
   // separates nothing. Brackets around an IPv6 address are dropped. After a failure the fields
   // must all be null, even where a host could be read.
   struct Case {
      const char *url;
      bool ok;
      const char *user, *password, *host, *port;
   } cases[] = {
      {"http://proxy.example:3128", true, nullptr, nullptr, "proxy.example", "3128"},
      {"http://us%40er:p%3Ass@h:8080/", true, "us@er", "p:ss", "h", "8080"},
      {"http://u@h", true, "u", nullptr, "h", nullptr},
      {"http://[::1]:3128", true, nullptr, nullptr, "::1", "3128"},
      {"http://[fe80::1", false, nullptr, nullptr, nullptr, nullptr},
      {"http://h:notaport", false, nullptr, nullptr, nullptr, nullptr},
   };
   for (const Case &c : cases) {
      HttpURIInfo info;
      HttpURI_InfoInit(&info, c.url);
      ASSERT_EQ(HttpURI_ParseAndDecodeURL(&info), c.ok) << c.url;
      // strcmp must not be given null, and a missing part has to differ from an empty one.
      auto same = [](const char *a, const char *b) {
         return (a == nullptr && b == nullptr) || (a && b && strcmp(a, b) == 0);
      };
      EXPECT_TRUE(same(info.user, c.user)) << c.url;
      EXPECT_TRUE(same(info.password, c.password)) << c.url;
      EXPECT_TRUE(same(info.host, c.host)) << c.url << " host " << (info.host ? info.host : "-");
      EXPECT_TRUE(same(info.port, c.port)) << c.url;
      HttpURI_InfoRelease(&info);
   }
}

TEST(DynBuf, GrowsKeepsBytesAndReportsFailure)
{
   DynBuf buf;
   DynBuf_Init(&buf);
   std::string expected;
   for (int i = 0; i < 1000; i++) {
      char chunk[37];
      memset(chunk, 'a' + i % 26, sizeof chunk);
      // A NUL inside each chunk shows that the buffer counts bytes and does not treat them as
      // text.
      chunk[5] = '\0';
      ASSERT_TRUE(DynBuf_Append(&buf, chunk, sizeof chunk));
      expected.append(chunk, sizeof chunk);
   }
   ASSERT_EQ(buf.size, expected.size());
   EXPECT_EQ(memcmp(buf.data, expected.data(), buf.size), 0);

   DynBuf_FailNextGrowths(1);
   // As long as the whole allocation, and the buffer already holds data, so it cannot fit without
   // growing.
   std::string big(buf.allocated, 'x'); // surely needs to grow
   EXPECT_FALSE(DynBuf_Append(&buf, big.data(), big.size()));
   EXPECT_EQ(buf.size, expected.size()); // nothing lost
   // The failure was armed for one growth only, so the same append now succeeds.
   EXPECT_TRUE(DynBuf_Append(&buf, big.data(), big.size()));

   size_t size = 0;
   // Ownership of the memory passes to the caller, who releases it with free; the buffer is left
   // empty.
   char *data = DynBuf_Detach(&buf, &size);
   EXPECT_EQ(size, expected.size() + big.size());
   EXPECT_EQ(buf.size, 0u);
   EXPECT_EQ(buf.data, nullptr);
   free(data);
   DynBuf_Destroy(&buf);
}

TEST(PointerSet, IsASetOfPointers)
{
   SkiffPointerSet *table = SkiffPointerSetNew(16);
   // Only the addresses matter; the values are never read.
   int a, b;
   EXPECT_TRUE(SkiffPointerSetInsert(table, &a));
   EXPECT_FALSE(SkiffPointerSetInsert(table, &a));
   EXPECT_TRUE(SkiffPointerSetInsert(table, &b));
   EXPECT_EQ(SkiffPointerSetCount(table), 2u);
   int visits = 0;
   SkiffPointerSetForEach(
      table,
      [](void *, void *data) {
         ++*static_cast<int *>(data);
         return 0;
      },
      &visits);
   EXPECT_EQ(visits, 2);
   EXPECT_TRUE(SkiffPointerSetRemove(table, &a));
   EXPECT_FALSE(SkiffPointerSetRemove(table, &a));
   EXPECT_EQ(SkiffPointerSetCount(table), 1u);
   SkiffPointerSetFree(table);
}

TEST(Clock, MonotonicMicrosecondsThatIgnoreWallClockSteps)
{
   // Microsecond resolution: among a thousand distinct readings some are
   // not whole milliseconds.  Readings never go back.
   uint64_t last = 0;
   size_t distinct = 0, offMillisecond = 0;
   for (int i = 0; i < 200000 && distinct < 1000; i++) {
      uint64_t t = 0;
      SkiffGetCurrentTime(&t);
      ASSERT_NE(t, 0u);
      ASSERT_GE(t, last);
      // Equal readings in a row are allowed, but only changed ones are counted.
      if (t != last) {
         distinct++;
         // Counts readings with a part below a millisecond. A clock that merely scaled
         // milliseconds by 1000 would leave this at 0.
         offMillisecond += t % 1000 != 0;
      }
      last = t;
   }
   EXPECT_GT(offMillisecond, 0u);

   // A step of the wall clock, back or forward by an hour, moves the wall
   // clock and not the library clock.
   const int64_t hour = INT64_C(3600000000);
   for (int64_t step : {-hour, hour}) {
      SCOPED_TRACE(step);
      uint64_t wallBefore = 0, wallAfter = 0, before = 0, after = 0;
      SkiffOsGetWallClock(&wallBefore);
      SkiffGetCurrentTime(&before);
      SkiffOsStepWallClockForTest(step);
      SkiffOsGetWallClock(&wallAfter);
      SkiffGetCurrentTime(&after);
      // Undone before the checks, so the next round and later tests start from the unshifted
      // clock.
      SkiffOsStepWallClockForTest(-step);
      EXPECT_GT(wallBefore, UINT64_C(1600000000) * 1000000u);
      // Converted to double because an unsigned difference would wrap for the step back. The
      // tolerance, one second in microseconds, covers the time between the two readings.
      EXPECT_NEAR(static_cast<double>(wallAfter) - static_cast<double>(wallBefore),
                  static_cast<double>(step), 1e6);
      EXPECT_GE(after, before);
      EXPECT_LT(after - before, 1000000u);
   }
}

} // namespace
