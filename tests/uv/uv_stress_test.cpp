// A randomized model test of libskiff_uv: callbacks register, re-register
// and remove timers and socket watches (their own and others'), free the
// client data of what they removed and reuse closed fd numbers, on a real
// libuv loop.  A model of what is registered checks every call.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "skiff_uv.h"

namespace {

constexpr int kPairs = 6;
constexpr int kSlots = 4 * kPairs; // per pair: one-shot, periodic, readable, writable

// Client data; never reused, so a call for a removed registration is seen.
struct Ticket {
   int slot;
   bool alive;
};

struct World {
   std::mt19937 rng;
   Ticket *slots[kSlots] = {};
   std::deque<Ticket> tickets;
   size_t registered = 0;
   int fds[kPairs][2];
   int inAdapter = 0;
   long calls = 0;
   long failures = 0;

   explicit World(unsigned seed) : rng(seed)
   {
      for (auto &p : fds) NewPair(p);
   }
   ~World()
   {
      for (auto &p : fds)
         for (int f : p) close(f);
   }
   static void NewPair(int *p)
   {
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, p) != 0) ADD_FAILURE();
      for (int i = 0; i < 2; i++) fcntl(p[i], F_SETFL, fcntl(p[i], F_GETFL) | O_NONBLOCK);
   }
   int Rand(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }

   static uint32_t Flags(int slot)
   {
      static const uint32_t flags[4] = {SKIFF_POLL_ONESHOT, SKIFF_POLL_PERIODIC,
                                        SKIFF_POLL_SOCKET_READABLE, SKIFF_POLL_SOCKET_WRITABLE};
      return flags[slot % 4];
   }
   static uint32_t Kind(int slot) { return slot % 4 < 2 ? SKIFF_POLL_TIMER : SKIFF_POLL_SOCKET; }
   int64_t Info(int slot)
   {
      if (Kind(slot) == SKIFF_POLL_SOCKET) return fds[slot / 4][0];
      static const int64_t delays[] = {0, 0, 1, 100, 700, 1500};
      return delays[Rand(6)];
   }

   void Register(int slot)
   {
      Ticket *t = slots[slot];
      if (!t) {
         t = &tickets.emplace_back(Ticket{slot, true});
         slots[slot] = t;
         registered++;
      }
      inAdapter++;
      int32_t rc = SkiffUv_Register(SKIFF_POLL_CLASS_DEFAULT, Flags(slot), &World::Callback, t,
                                    Kind(slot), Info(slot), nullptr);
      inAdapter--;
      EXPECT_EQ(rc, 0);
   }
   void Remove(int slot)
   {
      Ticket *t = slots[slot];
      inAdapter++;
      SkiffUv_Remove(SKIFF_POLL_CLASS_DEFAULT, Flags(slot), &World::Callback, t, Kind(slot));
      inAdapter--;
      if (t) Forget(slot);
   }
   void Forget(int slot)
   {
      slots[slot]->alive = false;
      slots[slot] = nullptr;
      registered--;
   }
   size_t Registered() const { return registered; }

   // The fd of pair p closed and its number reused by a new socket.
   void ReuseFd(int p)
   {
      bool reading = slots[4 * p + 2], writing = slots[4 * p + 3];
      Remove(4 * p + 2);
      Remove(4 * p + 3);
      const int number = fds[p][0];
      close(fds[p][0]);
      close(fds[p][1]);
      int fresh[2];
      NewPair(fresh);
      if (fresh[0] != number) {
         EXPECT_EQ(dup2(fresh[0], number), number);
         close(fresh[0]);
      }
      fds[p][0] = number;
      fds[p][1] = fresh[1];
      if (reading) Register(4 * p + 2);
      if (writing) Register(4 * p + 3);
   }

   void RandomActions(int self)
   {
      for (int n = Rand(4); n > 0; n--) {
         int slot = Rand(kSlots);
         if (Rand(8) == 0) slot = self;
         switch (Rand(10)) {
         case 0:
            ReuseFd(slot / 4);
            break;
         case 1: {
            char c;
            (void)!read(fds[slot / 4][0], &c, 1);
            break;
         }
         case 2:
            (void)!write(fds[slot / 4][1], "x", 1);
            break;
         default:
            if (slots[slot] && Rand(2)) {
               Remove(slot);
            } else {
               Register(slot); // new, or a replacement (timers get a new delay)
            }
         }
      }
   }

   static World *current;

   static void SKIFF_CALL Callback(void *clientData)
   {
      World &w = *current;
      auto *t = static_cast<Ticket *>(clientData);
      w.calls++;
      if (w.inAdapter != 0 || !t->alive) { // inside Register/Remove, or removed
         w.failures++;
         return;
      }
      const int slot = t->slot;
      if (Flags(slot) == SKIFF_POLL_ONESHOT) w.Forget(slot); // gone once fired
      if (SkiffUv_RegistrationCount() != w.Registered()) w.failures++;
      w.RandomActions(slot);
      if (SkiffUv_RegistrationCount() != w.Registered()) w.failures++;
   }
};

World *World::current = nullptr;

class UvStress : public ::testing::TestWithParam<unsigned> {};

TEST_P(UvStress, ModelHoldsUnderRandomReentrantChanges)
{
   uv_loop_t loop;
   ASSERT_EQ(uv_loop_init(&loop), 0);
   ASSERT_TRUE(SkiffUv_Attach(&loop));
   {
      World w(GetParam());
      World::current = &w;
      for (int s = 0; s < kSlots; s++)
         if (w.Rand(2)) w.Register(s);
      // Until enough callbacks ran (their number per turn varies with timing).
      const uint64_t deadline = uv_hrtime() + 20 * UINT64_C(1000000000);
      for (int turn = 0; w.calls < 5000 && uv_hrtime() < deadline; turn++) {
         uv_run(&loop, UV_RUN_NOWAIT);
         ASSERT_EQ(w.failures, 0) << "turn " << turn;
         ASSERT_EQ(SkiffUv_RegistrationCount(), w.Registered());
         if (w.Registered() == 0) w.Register(w.Rand(kSlots));
         if (turn % 500 == 499) { // now and then from outside any callback
            w.RandomActions(0);
            w.ReuseFd(w.Rand(kPairs));
         }
      }
      EXPECT_GE(w.calls, 5000);
      if (GetParam() % 2) {
         for (int s = 0; s < kSlots; s++) w.Remove(s);
         EXPECT_EQ(SkiffUv_RegistrationCount(), 0u);
      }
      SkiffUv_Detach(); // drops what is left
      EXPECT_EQ(w.failures, 0);
      World::current = nullptr;
   }
   EXPECT_EQ(SkiffUv_RegistrationCount(), 0u);
   EXPECT_FALSE(uv_loop_alive(&loop));
   EXPECT_EQ(uv_loop_close(&loop), 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, UvStress, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u));

} // namespace
