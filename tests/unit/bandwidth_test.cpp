// Rate measurement, the throttle's delay and the group membership list.
#include <gtest/gtest.h>

#include <vector>

#include "core/internal.h"
#include "log_capture.h"

namespace {

using skiff_test::LogCapture;

uint64_t Now()
{
   uint64_t t;
   SkiffGetCurrentTime(&t);
   return t;
}

TEST(Measure, FirstUpdateStartsTheWindowWithoutARate)
{
   SkiffTransferStats s{};
   SkiffBandwidthUpdate(&s, 5000);
   EXPECT_EQ(s.transferredBytes, 5000u);
   EXPECT_EQ(s.windowBytes, 5000u);
   EXPECT_EQ(s.bytesPerSecond, 0u);
   EXPECT_NE(s.windowStart, 0u);
   EXPECT_EQ(s.windowStart, s.lastUpdate);
}

TEST(Measure, TheSecondUpdateGivesARateEvenWithinOneTick)
{
   // Loopback can hand over a whole body between two readings of the
   // clock: the burst counts as arriving within one tick (a microsecond).
   SkiffTransferStats s{};
   const uint64_t before = Now();
   SkiffBandwidthUpdate(&s, 5000);
   SkiffBandwidthUpdate(&s, 5000 + 16384);
   const uint64_t after = Now();
   // No slower than the window's bytes over the time the two updates
   // took, and no faster than those bytes within one tick.
   const uint64_t took = after > before ? after - before : 1;
   EXPECT_GE(s.bytesPerSecond, UINT64_C(21384) * 1000000u / took);
   EXPECT_LE(s.bytesPerSecond, UINT64_C(21384) * 1000000u);
}

TEST(Measure, RateIsWindowBytesOverWindowTime)
{
   SkiffTransferStats s{};
   s.transferredBytes = 1000;
   s.windowBytes = 1000;
   s.windowStart = Now() - 1000000; // one second ago
   SkiffBandwidthUpdate(&s, 101000);
   const uint64_t after = Now();
   EXPECT_EQ(s.windowBytes, 101000u);
   // The clock moves on between setting the window start and the update:
   // the rate lies between the bytes over one second and over all the
   // time that has passed, however long the test was held up.
   EXPECT_LE(s.bytesPerSecond, 101000u);
   EXPECT_GE(s.bytesPerSecond, UINT64_C(101000) * 1000000u / (after - s.windowStart));
}

TEST(Measure, ADroppedCountStartsOver)
{
   LogCapture log;
   SkiffTransferStats s{5000, 5000, 777, Now() - 10, Now()};
   SkiffBandwidthUpdate(&s, 0);
   EXPECT_TRUE(log.Contains(
      "SkiffBandwidthUpdate: transferredBytes dropped. This could be caused by a redirect.\n"));
   EXPECT_EQ(s.transferredBytes, 0u);
   EXPECT_EQ(s.windowBytes, 0u);
   EXPECT_EQ(s.bytesPerSecond, 0u);
}

TEST(Measure, TrimKeepsTheRateAndWeighsRecentTraffic)
{
   SkiffTransferStats s{0, 70000, 100000, 1, 10000000};
   SkiffBandwidthTrimWindow(&s, 0);
   EXPECT_EQ(s.windowBytes, 21845u);
   EXPECT_EQ(s.windowStart, 10000000u - 218450u);
   EXPECT_EQ(s.bytesPerSecond, 100000u);

   SkiffTransferStats below{0, 65535, 100000, 1, 10000000};
   SkiffBandwidthTrimWindow(&below, 0);
   EXPECT_EQ(below.windowBytes, 65535u);
   SkiffTransferStats noRate{0, 65536, 0, 1, 10000000};
   SkiffBandwidthTrimWindow(&noRate, 0);
   EXPECT_EQ(noRate.windowBytes, 65536u);
   SkiffTransferStats at{0, 65536, 100000, 1, 10000000};
   SkiffBandwidthTrimWindow(&at, 0);
   EXPECT_EQ(at.windowBytes, 21845u);
}

TEST(Measure, TrimNeverRaisesTheRateAndKeepsTheTimeAtTheLimit)
{
   // After a trim the window's bytes over its time never show more than the
   // rate measured before it, from a few bytes a second to beyond what a
   // microsecond clock resolves.
   const uint64_t lastUpdate = UINT64_C(500000000000);
   for (uint64_t rate :
        {UINT64_C(1), UINT64_C(3), UINT64_C(99991), UINT64_C(2100000000), UINT64_C(150000000000)}) {
      SCOPED_TRACE(rate);
      SkiffTransferStats s{0, 70000, rate, 1, lastUpdate};
      SkiffBandwidthTrimWindow(&s, 0);
      ASSERT_EQ(s.windowBytes, 21845u);
      ASSERT_LT(s.windowStart, lastUpdate);
      EXPECT_LE(UINT64_C(21845) * 1000000u / (lastUpdate - s.windowStart), rate);
   }
   // With a limit in force the window lasts at least as long as its bytes
   // take at the limit, whatever rate a burst showed.
   SkiffTransferStats burst{0, 70000, 1000000000, 1, 10000000};
   SkiffBandwidthTrimWindow(&burst, 100000);
   EXPECT_EQ(burst.windowStart, 10000000u - 218450u);
   SkiffTransferStats slow{0, 70000, 50000, 1, 10000000};
   SkiffBandwidthTrimWindow(&slow, 100000);
   EXPECT_EQ(slow.windowStart, 10000000u - 436900u);
}

class GroupTest : public ::testing::Test {
protected:
   SkiffRequest *NewRequest()
   {
      SkiffRequest *r =
         Skiff_CreateRequest("http://127.0.0.1:1/", SKIFF_METHOD_GET, nullptr, nullptr, "");
      requests.push_back(r);
      return r;
   }
   void TearDown() override
   {
      for (SkiffRequest *r : requests) {
         Skiff_FreeRequest(r);
      }
      for (SkiffBandwidthGroup *g : groups) {
         Skiff_DeleteBandwidthGroup(g);
      }
   }
   SkiffBandwidthGroup *NewGroup(uint64_t up, uint64_t down)
   {
      groups.push_back(Skiff_CreateBandwidthGroup(up, down));
      return groups.back();
   }
   std::vector<SkiffRequest *> Members(SkiffBandwidthGroup *g)
   {
      std::vector<SkiffRequest *> list;
      for (SkiffRequest *m = g->members; m != nullptr && list.size() < 100;
           m = m->links.bandwidthLink) {
         list.push_back(m);
      }
      return list;
   }
   std::vector<SkiffRequest *> requests;
   std::vector<SkiffBandwidthGroup *> groups;
};

TEST_F(GroupTest, DelayFollowsTheFairShareWithRedistribution)
{
   SkiffBandwidthGroup *g = NewGroup(0, 100000);
   SkiffRequest *a = NewRequest();
   SkiffRequest *b = NewRequest();
   Skiff_AddRequestToBandwidthGroup(g, a);
   Skiff_AddRequestToBandwidthGroup(g, b);
   a->transfer.recvStats.bytesPerSecond = 150000;
   a->transfer.recvStats.windowBytes = 30000;
   b->transfer.recvStats.bytesPerSecond = 20000;
   EXPECT_EQ(SkiffBandwidthGetDelay(g, a, SKIFF_DIRECTION_DOWNLOAD), 175000);
   EXPECT_EQ(SkiffBandwidthGetDelay(g, b, SKIFF_DIRECTION_DOWNLOAD), 0);
   // The upload direction has its own figures.
   EXPECT_EQ(SkiffBandwidthGetDelay(g, a, SKIFF_DIRECTION_UPLOAD), 0);
}

TEST_F(GroupTest, DelayEdgeCases)
{
   SkiffBandwidthGroup *g = NewGroup(0, 100000);
   SkiffRequest *a = NewRequest();
   Skiff_AddRequestToBandwidthGroup(g, a);
   a->transfer.recvStats.bytesPerSecond = 100000; // exactly the share
   a->transfer.recvStats.windowBytes = 100000;
   EXPECT_EQ(SkiffBandwidthGetDelay(g, a, SKIFF_DIRECTION_DOWNLOAD), 0);
   a->transfer.recvStats.bytesPerSecond = 100001;
   a->transfer.recvStats.windowBytes = 100001;
   EXPECT_EQ(SkiffBandwidthGetDelay(g, a, SKIFF_DIRECTION_DOWNLOAD), 10);

   // A member exactly at the share is neither slow nor held.
   SkiffRequest *b = NewRequest();
   Skiff_AddRequestToBandwidthGroup(g, b);
   b->transfer.recvStats.bytesPerSecond = 50000;
   a->transfer.recvStats.bytesPerSecond = 60000;
   a->transfer.recvStats.windowBytes = 60000;
   EXPECT_EQ(SkiffBandwidthGetDelay(g, b, SKIFF_DIRECTION_DOWNLOAD), 0);
   EXPECT_EQ(SkiffBandwidthGetDelay(g, a, SKIFF_DIRECTION_DOWNLOAD), 1200000 - 1000000);

   // A limit below the number of members throttles nobody.
   Skiff_ChangeBandwidthGroup(g, 0, 1);
   a->transfer.recvStats.bytesPerSecond = 1u << 30;
   EXPECT_EQ(SkiffBandwidthGetDelay(g, a, SKIFF_DIRECTION_DOWNLOAD), 0);
}

TEST_F(GroupTest, DataOfTheFirstUpdateAreHeldAndMakeNoSlowMember)
{
   SkiffBandwidthGroup *g = NewGroup(0, 1000000);
   SkiffRequest *a = NewRequest();
   Skiff_AddRequestToBandwidthGroup(g, a);
   // The first 16 KiB, with no time measured yet: they came within a tick.
   SkiffBandwidthUpdate(&a->transfer.recvStats, 16384);
   ASSERT_EQ(a->transfer.recvStats.bytesPerSecond, 0u);
   EXPECT_EQ(SkiffBandwidthGetDelay(g, a, SKIFF_DIRECTION_DOWNLOAD), 16384 - 1);

   // A member that has just begun does not leave its share to the others.
   SkiffRequest *b = NewRequest();
   Skiff_AddRequestToBandwidthGroup(g, b);
   b->transfer.recvStats.bytesPerSecond = 600000;
   b->transfer.recvStats.windowBytes = 60000;
   EXPECT_EQ(SkiffBandwidthGetDelay(g, b, SKIFF_DIRECTION_DOWNLOAD), 120000 - 100000);

   // Nor does a running member whose data have not begun; one that is not
   // running (queued) leaves its share.
   SkiffBandwidthReset(&a->transfer.recvStats);
   EXPECT_EQ(SkiffBandwidthGetDelay(g, b, SKIFF_DIRECTION_DOWNLOAD), 0);
   a->transfer.inMulti = true;
   EXPECT_EQ(SkiffBandwidthGetDelay(g, b, SKIFF_DIRECTION_DOWNLOAD), 120000 - 100000);
   a->transfer.inMulti = false;
}

TEST_F(GroupTest, PausedMembersAreLeftOut)
{
   LogCapture log;
   SkiffBandwidthGroup *g = NewGroup(1000, 1000);
   SkiffRequest *a = NewRequest();
   SkiffRequest *b = NewRequest();
   Skiff_AddRequestToBandwidthGroup(g, a);
   Skiff_AddRequestToBandwidthGroup(g, b);
   a->transfer.recvStats.bytesPerSecond = 1000000;
   a->transfer.recvStats.windowBytes = 1000;
   a->transfer.pausedMask = CURLPAUSE_RECV;
   EXPECT_EQ(SkiffBandwidthGetDelay(g, a, SKIFF_DIRECTION_DOWNLOAD), 0);
   EXPECT_TRUE(log.Contains("Skiff: SkiffBandwidthGetDelay: This download transfer is paused.\n"));
   // With a paused, b has the whole limit.
   b->transfer.recvStats.bytesPerSecond = 1000;
   EXPECT_EQ(SkiffBandwidthGetDelay(g, b, SKIFF_DIRECTION_DOWNLOAD), 0);
   b->transfer.recvStats.bytesPerSecond = 2000;
   b->transfer.recvStats.windowBytes = 2000;
   EXPECT_EQ(SkiffBandwidthGetDelay(g, b, SKIFF_DIRECTION_DOWNLOAD), 1000000);
   b->transfer.pausedMask = CURLPAUSE_SEND;
   a->transfer.pausedMask = CURLPAUSE_SEND;
   EXPECT_EQ(SkiffBandwidthGetDelay(g, b, SKIFF_DIRECTION_UPLOAD), 0);
   EXPECT_TRUE(log.Contains("Skiff: SkiffBandwidthGetDelay: This upload transfer is paused.\n"));
}

TEST_F(GroupTest, HugeFiguresDoNotOverflow)
{
   SkiffBandwidthGroup *g = NewGroup(0, UINT64_MAX);
   SkiffRequest *a = NewRequest();
   Skiff_AddRequestToBandwidthGroup(g, a);
   a->transfer.recvStats.bytesPerSecond = UINT64_MAX;
   a->transfer.recvStats.windowBytes = UINT64_MAX;
   EXPECT_EQ(SkiffBandwidthGetDelay(g, a, SKIFF_DIRECTION_DOWNLOAD), 0);
   Skiff_ChangeBandwidthGroup(g, 0, 1000);
   EXPECT_GE(SkiffBandwidthGetDelay(g, a, SKIFF_DIRECTION_DOWNLOAD), 0);
}

TEST_F(GroupTest, MembershipListStaysConsistent)
{
   SkiffBandwidthGroup *g = NewGroup(0, 0);
   SkiffBandwidthGroup *other = NewGroup(0, 0);
   SkiffRequest *a = NewRequest();
   SkiffRequest *b = NewRequest();
   SkiffRequest *c = NewRequest();
   EXPECT_FALSE(Skiff_AddRequestToBandwidthGroup(nullptr, a));
   EXPECT_FALSE(Skiff_AddRequestToBandwidthGroup(g, nullptr));
   for (SkiffRequest *r : {a, b, c}) {
      EXPECT_TRUE(Skiff_AddRequestToBandwidthGroup(g, r));
   }
   EXPECT_EQ(Members(g), (std::vector<SkiffRequest *>{c, b, a}));

   Skiff_RemoveRequestFromBandwidthGroup(other, b); // not its group
   EXPECT_EQ(Members(g).size(), 3u);
   Skiff_RemoveRequestFromBandwidthGroup(g, b);
   EXPECT_EQ(Members(g), (std::vector<SkiffRequest *>{c, a}));
   EXPECT_EQ(b->options.bandwidthGroup, nullptr);
   EXPECT_EQ(b->links.bandwidthLink, nullptr);

   // Adding twice does not duplicate; adding elsewhere moves.
   EXPECT_TRUE(Skiff_AddRequestToBandwidthGroup(g, a));
   EXPECT_EQ(Members(g), (std::vector<SkiffRequest *>{c, a}));
   EXPECT_TRUE(Skiff_AddRequestToBandwidthGroup(other, a));
   EXPECT_EQ(Members(g), (std::vector<SkiffRequest *>{c}));
   EXPECT_EQ(Members(other), (std::vector<SkiffRequest *>{a}));
   EXPECT_EQ(a->options.bandwidthGroup, other);

   Skiff_DeleteBandwidthGroup(g);
   groups.erase(groups.begin());
   EXPECT_EQ(c->options.bandwidthGroup, nullptr);
   EXPECT_EQ(c->links.bandwidthLink, nullptr);
   Skiff_DeleteBandwidthGroup(nullptr);
   Skiff_ChangeBandwidthGroup(nullptr, 1, 1);
}

} // namespace
