// Body sources: memory and string sources, caller sources.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "skiff.h"

namespace {

using skiff_test::LogCapture;

// Calls through the source's own operation table with its privateData, so the tests drive a source
// directly, with no transfer running.
size_t Read(SkiffSource *s, char *buf, size_t size, size_t nmemb)
{
   return s->ops->read(s->privateData, buf, size, nmemb);
}

TEST(MemorySource, ReadsInPiecesThenEndsOnceAndStartsOver)
{
   SkiffSource *s = Skiff_AllocMemorySource("0123456789", 10, nullptr);
   EXPECT_EQ(s->ops->length(s->privateData), 10u);
   char buf[4];
   std::vector<size_t> pieces;
   std::string body;
   for (int i = 0; i < 5; i++) {
      // Ten bytes in pieces of at most four give 4, 4 and 2. The fourth read returns 0 for the
      // end, and the fifth starts over, so body holds 10 + 4 = 14 characters.
      size_t n = Read(s, buf, 1, sizeof buf);
      pieces.push_back(n);
      body.append(buf, n);
   }
   EXPECT_EQ(pieces, (std::vector<size_t>{4, 4, 2, 0, 4}));
   EXPECT_EQ(body, "01234567890123");
   Skiff_FreeSource(s);
}

TEST(MemorySource, EmptyReadsDoNotRewind)
{
   SkiffSource *s = Skiff_AllocStringSource("abc");
   char buf[8];
   ASSERT_EQ(Read(s, buf, 1, 8), 3u);
   EXPECT_EQ(std::string(buf, 3), "abc");
   // A request for zero bytes also returns 0, but it must not use up the end report. If it did,
   // the next real read would deliver "abc" again instead of 0.
   EXPECT_EQ(Read(s, buf, 0, 8), 0u);
   EXPECT_EQ(Read(s, buf, 8, 0), 0u);
   EXPECT_EQ(Read(s, buf, 1, 8), 0u); // the end, still
   EXPECT_EQ(Read(s, buf, 1, 2), 2u); // and then from the start
   Skiff_FreeSource(s);

   SkiffSource *empty = Skiff_AllocStringSource("");
   EXPECT_EQ(empty->ops->length(empty->privateData), 0u);
   EXPECT_EQ(Read(empty, buf, 1, 8), 0u);
   Skiff_FreeSource(empty);
}

TEST(MemorySource, CopiesUnlessGivenAFreeProc)
{
   char data[] = "hello";
   SkiffSource *copy = Skiff_AllocMemorySource(data, 5, nullptr);
   // Changing the caller's array after the allocation shows whether the source kept its own copy.
   data[0] = 'J';
   char buf[8];
   ASSERT_EQ(Read(copy, buf, 1, 8), 5u);
   EXPECT_EQ(std::string(buf, 5), "hello");
   Skiff_FreeSource(copy);

   // The free proc is a plain function pointer, so its lambda cannot capture and reports through
   // statics. They are reset by hand because statics outlive one run of the test.
   static int frees;
   static void *freed;
   frees = 0;
   freed = nullptr;
   SkiffSource *borrowed = Skiff_AllocMemorySource(data, 5, [](void *p) {
      frees++;
      freed = p;
   });
   ASSERT_EQ(Read(borrowed, buf, 1, 8), 5u);
   EXPECT_EQ(std::string(buf, 5), "Jello");
   Skiff_FreeSource(borrowed);
   EXPECT_EQ(frees, 1);
   EXPECT_EQ(freed, data);

   frees = 0;
   Skiff_FreeSource(Skiff_AllocMemorySource(nullptr, 0, [](void *) { frees++; }));
   EXPECT_EQ(frees, 0); // no data, nothing to release
}

TEST(Source, RewindAndCallerOperations)
{
   SkiffSource *s = Skiff_AllocStringSource("abcdef");
   char buf[4];
   // Consumes "abc", so without the rewind the next two bytes would be "de".
   Read(s, buf, 1, 3);
   EXPECT_TRUE(Skiff_RewindSource(s));
   ASSERT_EQ(Read(s, buf, 1, 2), 2u);
   EXPECT_EQ(std::string(buf, 2), "ab");
   Skiff_FreeSource(s);

   EXPECT_FALSE(Skiff_RewindSource(nullptr));
   Skiff_FreeSource(nullptr);

   static SkiffSourceOps ops = {
      [](void *, void *, size_t, size_t) -> size_t { return 0; },
      [](void *) { return false; },
      [](void *) -> size_t { return 0; },
      nullptr,
   };
   int privateData = 0;
   SkiffSource *caller = Skiff_AllocSource(&ops, &privateData);
   EXPECT_EQ(caller->ops, &ops);
   EXPECT_EQ(caller->privateData, &privateData);
   // The false comes from the caller's own rewind slot, passed through.
   EXPECT_FALSE(Skiff_RewindSource(caller));
   Skiff_FreeSource(caller); // no destroy slot: only the record goes

   // Nothing to read from: refused at once, not at transfer time.
   LogCapture log;
   // Differs from ops only in the empty read slot, so that alone causes the refusal. The log
   // expects one message for each of the two refused calls.
   static const SkiffSourceOps noRead = {nullptr, ops.rewind, ops.length, nullptr};
   EXPECT_EQ(Skiff_AllocSource(nullptr, &privateData), nullptr);
   EXPECT_EQ(Skiff_AllocSource(&noRead, &privateData), nullptr);
   EXPECT_EQ(log.Count("Skiff_AllocSource: A source needs operations with a read"), 2u);
}

} // namespace
