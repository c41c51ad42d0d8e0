// Tests of libskiff_uv on a real libuv loop with real sockets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <iterator>
#include <vector>

#include "skiff_uv.h"

namespace {

// Depth of SkiffUv_Register / SkiffUv_Remove calls in progress: a callback
// that runs while it is not 0 breaks the host contract.
int g_inAdapterCall = 0;
// Hit only counts violations here, and TearDown checks the total, so each test of the fixture
// enforces the rule without asserting it itself.
int g_callbacksInsideAdapter = 0;

// Client data for a registration. Its address is part of the registration's key, so a Probe must
// neither move nor be freed while it is registered. The tests that delete one remove its
// registration first.
struct Probe {
   int calls = 0;
   uint64_t firstNs = 0;
   std::function<void()> action;
};

void SKIFF_CALL Hit(void *clientData)
{
   if (g_inAdapterCall != 0) g_callbacksInsideAdapter++;
   auto *p = static_cast<Probe *>(clientData);
   // The count goes up before action runs, so an action that tests calls == 1 is looking at its
   // own first call. Only that first call is timed. Nothing touches p after action returns.
   if (p->calls++ == 0) p->firstNs = uv_hrtime();
   if (p->action) p->action();
}

// A second callback function, to tell keys apart by callback.
void SKIFF_CALL Hit2(void *clientData)
{
   Hit(clientData);
}

// The meaning of info depends on kind: microseconds for a timer, a descriptor for a socket. The
// depth is raised around the call, so a callback started from inside it is caught by Hit.
int32_t Reg(uint32_t flags, void *cd, uint32_t kind, int64_t info, SkiffPollCallback cb = Hit)
{
   g_inAdapterCall++;
   int32_t rc = SkiffUv_Register(SKIFF_POLL_CLASS_DEFAULT, flags, cb, cd, kind, info, nullptr);
   g_inAdapterCall--;
   return rc;
}

// Takes no info, because the delay or descriptor is not part of the key. Class, flags, callback,
// client data and kind must match what was registered.
void Rem(uint32_t flags, void *cd, uint32_t kind, SkiffPollCallback cb = Hit)
{
   g_inAdapterCall++;
   SkiffUv_Remove(SKIFF_POLL_CLASS_DEFAULT, flags, cb, cd, kind);
   g_inAdapterCall--;
}

int32_t Timer(Probe *p, int64_t us)
{
   return Reg(SKIFF_POLL_ONESHOT, p, SKIFF_POLL_TIMER, us);
}
int32_t Periodic(Probe *p, int64_t us)
{
   return Reg(SKIFF_POLL_PERIODIC, p, SKIFF_POLL_TIMER, us);
}
int32_t Readable(Probe *p, int fd)
{
   return Reg(SKIFF_POLL_SOCKET_READABLE, p, SKIFF_POLL_SOCKET, fd);
}
int32_t Writable(Probe *p, int fd)
{
   return Reg(SKIFF_POLL_SOCKET_WRITABLE, p, SKIFF_POLL_SOCKET, fd);
}
void RemTimer(Probe *p)
{
   Rem(SKIFF_POLL_ONESHOT, p, SKIFF_POLL_TIMER);
}
void RemPeriodic(Probe *p)
{
   Rem(SKIFF_POLL_PERIODIC, p, SKIFF_POLL_TIMER);
}
void RemReadable(Probe *p)
{
   Rem(SKIFF_POLL_SOCKET_READABLE, p, SKIFF_POLL_SOCKET);
}
void RemWritable(Probe *p)
{
   Rem(SKIFF_POLL_SOCKET_WRITABLE, p, SKIFF_POLL_SOCKET);
}

// Spins without running the loop, so timers come due while libuv's cached time stays old.
// uv_hrtime counts nanoseconds, hence the factor of 1000.
void BusyWaitUs(uint64_t us)
{
   const uint64_t end = uv_hrtime() + us * 1000;
   while (uv_hrtime() < end) {
   }
}

// Two connected, non-blocking sockets, closed by the destructor. A test that closes one end by
// hand must set it to -1, or the destructor would close that number again, perhaps after it was
// given to another socket.
struct Pair {
   int fd[2] = {-1, -1};
   Pair()
   {
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) ADD_FAILURE() << "socketpair";
      for (int f : fd) fcntl(f, F_SETFL, fcntl(f, F_GETFL) | O_NONBLOCK);
   }
   ~Pair() { Close(); }
   void Close()
   {
      for (int &f : fd)
         if (f >= 0) close(f), f = -1;
   }
   // Writes from side 1 by default, which makes fd[0], the end most tests watch, readable.
   void Send(int side = 1) { ASSERT_EQ(write(fd[side], "x", 1), 1); }
};

// Counts what uv_walk visits. A handle stays in that list until its close has finished, so 0 means
// that every close ran to completion, not just that it was requested.
int CountHandles(uv_loop_t *loop)
{
   int n = 0;
   uv_walk(
      loop, [](uv_handle_t *, void *arg) { ++*static_cast<int *>(arg); }, &n);
   return n;
}

// Gives each test a fresh loop with the adapter attached to it. The adapter functions take no
// instance, so its state is shared by the process, and TearDown must detach before the loop goes
// away.
class UvAdapter : public ::testing::Test {
protected:
   uv_loop_t loop;

   void SetUp() override
   {
      g_callbacksInsideAdapter = 0;
      ASSERT_EQ(uv_loop_init(&loop), 0);
      ASSERT_TRUE(SkiffUv_Attach(&loop));
   }
   void TearDown() override
   {
      // Detach comes first and no turn follows it, so it has to finish closing its handles by
      // itself. uv_loop_close would fail with a busy error if even one were left.
      SkiffUv_Detach();
      EXPECT_EQ(SkiffUv_RegistrationCount(), 0u);
      EXPECT_EQ(CountHandles(&loop), 0);
      EXPECT_FALSE(uv_loop_alive(&loop));
      EXPECT_EQ(uv_loop_close(&loop), 0);
      EXPECT_EQ(g_callbacksInsideAdapter, 0) << "a callback ran inside Register/Remove";
   }
   // One pass that does not block, so a test can state exactly what happens in this turn and what
   // in the next.
   void Turn() { uv_run(&loop, UV_RUN_NOWAIT); }
   // Runs turns until pred holds; false after timeoutMs.
   bool RunUntil(const std::function<bool()> &pred, uint64_t timeoutMs = 2000)
   {
      const uint64_t end = uv_hrtime() + timeoutMs * 1000000;
      // The predicate is checked before the first turn, so a condition that already holds runs no
      // callbacks.
      while (!pred()) {
         if (uv_hrtime() > end) return false;
         Turn();
      }
      return true;
   }
   void RunForMs(uint64_t ms)
   {
      // Keeps turning without sleeping, so a watch or timer that wrongly survived gets many
      // chances to fire.
      const uint64_t end = uv_hrtime() + ms * 1000000;
      while (uv_hrtime() < end) Turn();
   }
};

// ------------------------------------------------------------------ timers

TEST_F(UvAdapter, OneShotFiresOnceThenIsGone)
{
   Probe p;
   ASSERT_EQ(Timer(&p, 1000), 0);
   EXPECT_EQ(SkiffUv_RegistrationCount(), 1u);
   uv_run(&loop, UV_RUN_DEFAULT); // returns: nothing keeps the loop alive afterwards
   EXPECT_EQ(p.calls, 1);
   EXPECT_EQ(SkiffUv_RegistrationCount(), 0u);
   RemTimer(&p); // already gone: nothing happens
   RunForMs(5);
   EXPECT_EQ(p.calls, 1);
}

TEST_F(UvAdapter, PeriodicFiresUntilRemovedFromItsOwnCallback)
{
   Probe p;
   // Unlike a one-shot, a periodic timer still counts as registered during its callback. Removing
   // it there on the third call leaves nothing active, which lets uv_run return.
   p.action = [&] {
      EXPECT_EQ(SkiffUv_RegistrationCount(), 1u); // still registered while it runs
      if (p.calls == 3) RemPeriodic(&p);
   };
   const uint64_t start = uv_hrtime();
   ASSERT_EQ(Periodic(&p, 2000), 0);
   uv_run(&loop, UV_RUN_DEFAULT);
   EXPECT_EQ(p.calls, 3);
   // Three periods of 2000 us make 6 ms, the earliest time at which the third call may come.
   EXPECT_GE(uv_hrtime() - start, 6u * 1000000);
   EXPECT_EQ(SkiffUv_RegistrationCount(), 0u);
}

TEST_F(UvAdapter, PeriodicZeroRunsOncePerTurn)
{
   Probe p;
   ASSERT_EQ(Periodic(&p, 0), 0);
   EXPECT_EQ(p.calls, 0);
   // Each turn must add exactly one call: neither none, nor a burst that repeats within the turn.
   for (int i = 1; i <= 5; i++) {
      Turn();
      EXPECT_EQ(p.calls, i);
   }
   RemPeriodic(&p);
   Turn();
   EXPECT_EQ(p.calls, 5);
}

TEST_F(UvAdapter, PeriodicZeroDoesNotStarveSockets)
{
   Probe tick, reader;
   Pair s;
   ASSERT_EQ(Periodic(&tick, 0), 0);
   ASSERT_EQ(Readable(&reader, s.fd[0]), 0);
   s.Send();
   ASSERT_TRUE(RunUntil([&] { return reader.calls > 0; }));
   // The tick runs once per turn, so its count stands for the turns that passed before the socket
   // was noticed. The data is there from the start, so it should take far fewer than 100.
   EXPECT_LT(tick.calls, 100);
}

TEST_F(UvAdapter, ZeroDelayRunsAtALaterTurnNeverInsideRegister)
{
   Probe p, inner;
   ASSERT_EQ(Timer(&p, 0), 0);
   EXPECT_EQ(p.calls, 0); // not from inside Register
   // The action can be set after registering, because Hit looks it up only when the callback runs.
   p.action = [&] {
      ASSERT_EQ(Timer(&inner, 0), 0);
      EXPECT_EQ(inner.calls, 0);
   };
   Turn();
   EXPECT_EQ(p.calls, 1);
   EXPECT_EQ(inner.calls, 0); // registered during the turn: runs at the next one
   Turn();
   EXPECT_EQ(inner.calls, 1);
   EXPECT_EQ(SkiffUv_RegistrationCount(), 0u);
}

TEST_F(UvAdapter, ZeroDelayFromATimerCallbackRunsAfterItReturns)
{
   Probe outer, inner;
   bool outerReturned = false;
   // outerReturned is set as the last step of the outer action, so this fails if inner runs while
   // outer is still on the stack. Here the outer callback comes from a real delay of 500 us, not
   // from a zero delay.
   inner.action = [&] { EXPECT_TRUE(outerReturned); };
   outer.action = [&] {
      ASSERT_EQ(Timer(&inner, 0), 0);
      EXPECT_EQ(inner.calls, 0);
      outerReturned = true;
   };
   ASSERT_EQ(Timer(&outer, 500), 0);
   uv_run(&loop, UV_RUN_DEFAULT);
   EXPECT_EQ(outer.calls, 1);
   EXPECT_EQ(inner.calls, 1);
}

TEST_F(UvAdapter, ZeroDelayRunsInRegistrationOrder)
{
   std::vector<int> order;
   Probe p[4];
   for (int i = 0; i < 4; i++) {
      // i is captured by value, since the loop variable has changed by the time the callbacks run.
      p[i].action = [&order, i] { order.push_back(i); };
      ASSERT_EQ(Timer(&p[i], 0), 0);
   }
   Turn();
   EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(UvAdapter, MicrosecondDelaysRoundUpAndNeverFireEarly)
{
   // The values lie on and around whole milliseconds, because libuv timers count in milliseconds.
   // A delay of 1001 us has to become at least 2 ms; cutting it to 1 ms would fire early.
   const int64_t delays[] = {1, 10, 999, 1000, 1001, 1500, 2500, 3999, 10000};
   Probe starter;
   // Sized once and never grown, because the adapter holds the addresses of the elements.
   std::vector<Probe> probes(std::size(delays));
   std::vector<uint64_t> registeredAt(std::size(delays));
   // Register from inside a callback that ran long, so the loop's cached
   // clock is stale: the delays must still count from the registration.
   starter.action = [&] {
      // Leaves the loop's clock about 3 ms behind. A 1000 us delay counted from that old time
      // would already be over at registration.
      BusyWaitUs(3000);
      for (size_t i = 0; i < probes.size(); i++) {
         registeredAt[i] = uv_hrtime();
         ASSERT_EQ(Timer(&probes[i], delays[i]), 0);
      }
   };
   ASSERT_EQ(Timer(&starter, 0), 0);
   uv_run(&loop, UV_RUN_DEFAULT);
   for (size_t i = 0; i < probes.size(); i++) {
      ASSERT_EQ(probes[i].calls, 1) << delays[i];
      // Only the lower bound is checked. How late a timer fires depends on the load of the
      // machine, so an upper bound would make the test unreliable.
      EXPECT_GE(probes[i].firstNs - registeredAt[i], static_cast<uint64_t>(delays[i]) * 1000)
         << "a " << delays[i] << " us timer fired early";
   }
}

TEST_F(UvAdapter, NeverEarlyRepeatedly)
{
   for (int round = 0; round < 30; round++) {
      Probe p;
      // Runs from 100 us to 100 + 29 * 97 = 2913 us. The odd step moves the delay to a different
      // fraction of a millisecond each round.
      const int64_t us = 100 + round * 97;
      const uint64_t at = uv_hrtime();
      ASSERT_EQ(Timer(&p, us), 0);
      uv_run(&loop, UV_RUN_DEFAULT);
      ASSERT_EQ(p.calls, 1);
      EXPECT_GE(p.firstNs - at, static_cast<uint64_t>(us) * 1000) << us;
   }
}

TEST_F(UvAdapter, BigDelaysAreAccepted)
{
   Probe big, huge;
   // 5,000,000,000 us cut to 32 bits would be 705,032,704 us, about 705,033 ms, which the lower
   // bound on minDue below would reject.
   ASSERT_EQ(Timer(&big, 5000000000LL), 0); // beyond 32 bits of microseconds
   // The largest possible period: rounding it up to milliseconds by first adding to it would
   // overflow.
   ASSERT_EQ(Periodic(&huge, INT64_MAX), 0);
   EXPECT_EQ(SkiffUv_RegistrationCount(), 2u);
   // The libuv timer is due in about 5,000,000 ms, not a truncated delay.
   uint64_t minDue = UINT64_MAX;
   uv_walk(
      &loop,
      [](uv_handle_t *h, void *arg) {
         // The handle type is checked before the cast, since the walk also visits handles that are
         // not timers. If no active timer is found, minDue keeps its maximum and the upper bound
         // fails.
         if (h->type == UV_TIMER && uv_is_active(h)) {
            uint64_t due = uv_timer_get_due_in(reinterpret_cast<uv_timer_t *>(h));
            auto *m = static_cast<uint64_t *>(arg);
            if (due < *m) *m = due;
         }
      },
      &minDue);
   // Allows one second for the time between arming the timer and this check.
   EXPECT_GE(minDue, 4999000u);
   EXPECT_LE(minDue, 5000000u);
   RunForMs(3);
   EXPECT_EQ(big.calls + huge.calls, 0);
   RemTimer(&big);
   RemPeriodic(&huge);
   EXPECT_EQ(SkiffUv_RegistrationCount(), 0u);
   Turn();
   EXPECT_FALSE(uv_loop_alive(&loop));
}

TEST_F(UvAdapter, ReRegisteringATimerReArmsIt)
{
   Probe p;
   ASSERT_EQ(Timer(&p, 3600LL * 1000000), 0);
   // If the first deadline survived, the uv_run below would block for an hour instead of returning
   // after about 1 ms.
   ASSERT_EQ(Timer(&p, 1000), 0); // same key: replaces the hour-long one
   EXPECT_EQ(SkiffUv_RegistrationCount(), 1u);
   uv_run(&loop, UV_RUN_DEFAULT);
   EXPECT_EQ(p.calls, 1);

   // And the other way round: a short delay pushed far out does not fire.
   Probe q;
   ASSERT_EQ(Timer(&q, 0), 0);
   // The entry moves from the zero-delay path to a real delay, so it must also leave the queue of
   // callbacks waiting for the next turn.
   ASSERT_EQ(Timer(&q, 3600LL * 1000000), 0);
   RunForMs(3);
   EXPECT_EQ(q.calls, 0);
   EXPECT_EQ(SkiffUv_RegistrationCount(), 1u);
   RemTimer(&q);
}

TEST_F(UvAdapter, ReRegisteringAPeriodicTimerChangesItsPeriod)
{
   Probe p;
   p.action = [&] {
      // The first call comes from the 1000 us period and calls 2 to 4 from period 0. The new
      // period has to hold even though it was set while the old one was being delivered.
      if (p.calls == 1) { // from inside: new period 0
         ASSERT_EQ(Periodic(&p, 0), 0);
      }
      if (p.calls == 4) RemPeriodic(&p);
   };
   ASSERT_EQ(Periodic(&p, 3600LL * 1000000), 0);
   ASSERT_EQ(Periodic(&p, 1000), 0);
   uv_run(&loop, UV_RUN_DEFAULT);
   EXPECT_EQ(p.calls, 4);
}

TEST_F(UvAdapter, AOneShotMayReRegisterItselfFromItsCallback)
{
   Probe p;
   p.action = [&] {
      // The entry is dropped before the callback runs, which is what lets the callback register
      // the same key again without that new entry being removed afterwards.
      EXPECT_EQ(SkiffUv_RegistrationCount(), 0u); // gone once fired
      RemTimer(&p);                               // not registered: nothing happens
      if (p.calls < 3) {
         // The delays are 200 us, then 0, then 700 us, so the chain crosses between real and zero
         // delays in both directions. The third call registers nothing and uv_run returns.
         ASSERT_EQ(Timer(&p, p.calls == 1 ? 0 : 700), 0);
      }
   };
   ASSERT_EQ(Timer(&p, 200), 0);
   uv_run(&loop, UV_RUN_DEFAULT);
   EXPECT_EQ(p.calls, 3);
}

TEST_F(UvAdapter, OneShotAndPeriodicOfOneCallbackAreDistinct)
{
   Probe p;
   ASSERT_EQ(Timer(&p, 0), 0);
   ASSERT_EQ(Periodic(&p, 0), 0);
   // Same client data and flags as the first registration, but another callback, which makes a
   // third key. Hit2 forwards to Hit, so its call is counted in p as well.
   ASSERT_EQ(Reg(SKIFF_POLL_ONESHOT, &p, SKIFF_POLL_TIMER, 0, Hit2), 0);
   EXPECT_EQ(SkiffUv_RegistrationCount(), 3u);
   RemPeriodic(&p);
   EXPECT_EQ(SkiffUv_RegistrationCount(), 2u);
   Turn();
   EXPECT_EQ(p.calls, 2); // the two one-shots
   EXPECT_EQ(SkiffUv_RegistrationCount(), 0u);
}

// Two timers due in the same turn; whichever runs first removes the other
// and frees its client data: the other must never be called.
void TwoDueInOneTurn(uv_loop_t *loop, bool periodic, int64_t us)
{
   auto *a = new Probe;
   auto *b = new Probe;
   int called = 0;
   // Takes the pointer by reference, so that clearing it also clears pa or pb. What is not null
   // afterwards is the survivor. The running probe is never the deleted one, so its action stays
   // valid until it returns.
   auto removeOther = [&](Probe *&other) {
      called++;
      periodic ? RemPeriodic(other) : RemTimer(other);
      delete other;
      other = nullptr;
   };
   Probe *pa = a, *pb = b;
   a->action = [&] { removeOther(pb); };
   b->action = [&] { removeOther(pa); };
   ASSERT_EQ(periodic ? Periodic(a, us) : Timer(a, us), 0);
   ASSERT_EQ(periodic ? Periodic(b, us) : Timer(b, us), 0);
   // Spinning keeps both timers waiting until one turn finds them overdue together. Running the
   // loop here could deliver them in separate turns.
   BusyWaitUs(static_cast<uint64_t>(us) + 2000); // both due before the turn starts
   uv_run(loop, UV_RUN_NOWAIT);
   // Two calls would mean that the second came after its client data was freed. The order of the
   // two does not matter, since each action does the same to the other.
   EXPECT_EQ(called, 1);
   if (periodic) { // the survivor is still registered
      EXPECT_EQ(SkiffUv_RegistrationCount(), 1u);
      // The periodic survivor has to be removed before it is deleted below, or the adapter would
      // keep a pointer to freed memory.
      pa ? RemPeriodic(pa) : RemPeriodic(pb);
   }
   EXPECT_EQ(SkiffUv_RegistrationCount(), 0u);
   // One of the two is null by now, and deleting null does nothing.
   delete pa;
   delete pb;
}

TEST_F(UvAdapter, RemovalByAnotherTimerOfTheSameTurnPreventsFiring)
{
   // A delay of 1000 us and a delay of 0 take different paths to the callback, so both are tried
   // for one-shot and periodic timers.
   TwoDueInOneTurn(&loop, false, 1000);
   TwoDueInOneTurn(&loop, true, 1000);
   TwoDueInOneTurn(&loop, false, 0);
   TwoDueInOneTurn(&loop, true, 0);
}

TEST_F(UvAdapter, ATimerRemovesAQueuedZeroDelayOfTheSameTurn)
{
   auto *zero = new Probe;
   Probe timer;
   timer.action = [&] {
      RemTimer(zero);
      delete zero;
      zero = nullptr;
   };
   ASSERT_EQ(Timer(&timer, 1000), 0);
   // Makes the timer overdue before the zero delay is registered, so both are waiting when the
   // turn starts.
   BusyWaitUs(3000);
   ASSERT_EQ(Timer(zero, 0), 0); // queued for this turn's idle phase
   Turn();
   EXPECT_EQ(timer.calls, 1);
   // The pointer is cleared only by the timer's action, so null shows that the removal took place.
   // A call to the removed probe would use freed memory.
   EXPECT_EQ(zero, nullptr);
   EXPECT_EQ(SkiffUv_RegistrationCount(), 0u);
}

// ----------------------------------------------------------------- sockets

TEST_F(UvAdapter, ReadableAndWritableWatchesOfOneFdAreSeparate)
{
   Pair s;
   Probe p; // the library's way: one callback and client data, two flags
   ASSERT_EQ(Writable(&p, s.fd[0]), 0);
   ASSERT_EQ(Readable(&p, s.fd[0]), 0);
   EXPECT_EQ(SkiffUv_RegistrationCount(), 2u);
   EXPECT_EQ(CountHandles(&loop), 2); // the idle handle and one poll handle for the fd
   // An idle socket with room in its send buffer is always writable, so calls grow without any
   // data being sent.
   ASSERT_TRUE(RunUntil([&] { return p.calls >= 3; })); // writable every turn
   RemWritable(&p);
   EXPECT_EQ(SkiffUv_RegistrationCount(), 1u);
   Turn();
   // Reset after a turn has passed since the removal, so that what is counted from here can only
   // come from the readable watch.
   p.calls = 0;
   RunForMs(5);
   EXPECT_EQ(p.calls, 0); // nothing to read, no longer watched for writing
   s.Send();
   ASSERT_TRUE(RunUntil([&] { return p.calls > 0; }));
   RemReadable(&p);
   EXPECT_EQ(SkiffUv_RegistrationCount(), 0u);
   p.calls = 0;
   RunForMs(5);
   EXPECT_EQ(p.calls, 0);
   EXPECT_FALSE(uv_loop_alive(&loop));
}

TEST_F(UvAdapter, ReadableFiresWhileDataIsPendingUntilRemoved)
{
   Pair s;
   Probe p;
   char c;
   p.action = [&] {
      if (p.calls == 3) {
         // Takes the only byte on the third call, after which the socket is no longer readable.
         EXPECT_EQ(read(s.fd[0], &c, 1), 1);
      }
   };
   ASSERT_EQ(Readable(&p, s.fd[0]), 0);
   s.Send();
   // Blocks until there is something to do and polls once, so exactly one call is expected even
   // though the byte stays unread.
   uv_run(&loop, UV_RUN_ONCE);
   EXPECT_EQ(p.calls, 1);
   RunForMs(10);
   EXPECT_EQ(p.calls, 3); // level-triggered until the byte was read
   RemReadable(&p);
}

TEST_F(UvAdapter, ReaderRemovesTheReadyWriterOfItsFd)
{
   Pair s;
   Probe reader;
   auto *writer = new Probe;
   reader.action = [&] {
      // Both directions are ready in the same poll result. After calling the reader, the adapter
      // must look the writer up again, since its registration and client data are gone by then.
      RemWritable(writer);
      delete writer;
      writer = nullptr;
      RemReadable(&reader);
   };
   s.Send(); // readable and writable in the same turn
   ASSERT_EQ(Writable(writer, s.fd[0]), 0);
   ASSERT_EQ(Readable(&reader, s.fd[0]), 0);
   Turn();
   EXPECT_EQ(reader.calls, 1);
   EXPECT_EQ(writer, nullptr);
   EXPECT_EQ(SkiffUv_RegistrationCount(), 0u);
   // A further turn, to bring out anything still queued for the freed writer.
   Turn();
}

TEST_F(UvAdapter, ReaderReplacesTheWriterOfItsFd)
{
   Pair s;
   Probe reader, oldWriter, newWriter;
   reader.action = [&] {
      RemWritable(&oldWriter);
      // The new writer takes over the direction just freed, while the event for that fd is still
      // being handled. The test demands that the old writer is never called and the new one
      // eventually is, but leaves open whether that happens in the same turn.
      ASSERT_EQ(Writable(&newWriter, s.fd[0]), 0);
      RemReadable(&reader);
   };
   s.Send();
   ASSERT_EQ(Writable(&oldWriter, s.fd[0]), 0);
   ASSERT_EQ(Readable(&reader, s.fd[0]), 0);
   Turn();
   EXPECT_EQ(oldWriter.calls, 0);
   ASSERT_TRUE(RunUntil([&] { return newWriter.calls > 0; }));
   RemWritable(&newWriter);
}

TEST_F(UvAdapter, RemovalAcrossFdsInOneTurnPreventsFiring)
{
   Pair s1, s2;
   auto *a = new Probe;
   auto *b = new Probe;
   int called = 0;
   Probe *pa = a, *pb = b;
   auto removeOther = [&](Probe *&other, Probe *self) {
      called++;
      RemReadable(other);
      delete other;
      other = nullptr;
      // The running probe removes itself too. Its byte is never read, so it would otherwise fire
      // again in each later turn.
      RemReadable(self);
   };
   // Which fd is reported first is not fixed, so both actions do the same thing and either order
   // passes. pa and pb are read when the callback runs, and the running probe's own pointer is
   // still set.
   a->action = [&] { removeOther(pb, pa); };
   b->action = [&] { removeOther(pa, pb); };
   s1.Send();
   s2.Send();
   ASSERT_EQ(Readable(a, s1.fd[0]), 0);
   ASSERT_EQ(Readable(b, s2.fd[0]), 0);
   Turn();
   EXPECT_EQ(called, 1);
   EXPECT_EQ(SkiffUv_RegistrationCount(), 0u);
   delete pa;
   delete pb;
}

TEST_F(UvAdapter, TheFdIsReusableRightAfterRemoval)
{
   // Outside a callback: remove, close, a new socket gets the same number.
   auto *s = new Pair;
   const int fd = s->fd[0];
   Probe first, second;
   ASSERT_EQ(Readable(&first, fd), 0);
   ASSERT_EQ(Writable(&first, fd), 0);
   // Close follows at once with no turn in between, so the removals must stop the polling before
   // they return, not in a later close callback.
   RemReadable(&first);
   RemWritable(&first);
   close(s->fd[0]);
   s->fd[0] = -1;
   Pair t;
   // dup2 forces the old number instead of hoping that the system hands it out again. Both fd and
   // t.fd[0] now name the same socket, so t.Send() makes fd readable.
   ASSERT_EQ(dup2(t.fd[0], fd), fd);
   ASSERT_EQ(Readable(&second, fd), 0);
   t.Send();
   ASSERT_TRUE(RunUntil([&] { return second.calls > 0; }));
   EXPECT_EQ(first.calls, 0);
   RemReadable(&second);
   delete s;
   // No Pair owns this duplicate, so the test closes it itself, once nothing watches it any more.
   close(fd);
}

TEST_F(UvAdapter, TheFdIsReusableInTheSameTurnFromACallback)
{
   Pair s, t;
   const int fd = s.fd[0];
   Probe oldReader, newReader, newWriter;
   oldReader.action = [&] {
      RemReadable(&oldReader);
      RemWritable(&oldReader);
      close(s.fd[0]);
      s.fd[0] = -1;
      ASSERT_EQ(dup2(t.fd[0], fd), fd); // "a new socket" with the same number
      // Registered while the event of the old socket is still being delivered. The rest of that
      // event belongs to the old socket and must not reach the new reader, although the number is
      // the same.
      ASSERT_EQ(Readable(&newReader, fd), 0);
      ASSERT_EQ(Writable(&newWriter, fd), 0);
   };
   s.Send();
   ASSERT_EQ(Readable(&oldReader, fd), 0);
   ASSERT_EQ(Writable(&oldReader, fd), 0);
   Turn();
   EXPECT_EQ(oldReader.calls, 1); // readable first; its writable watch was removed
   EXPECT_EQ(newReader.calls, 0);
   t.Send();
   ASSERT_TRUE(RunUntil([&] { return newReader.calls > 0 && newWriter.calls > 0; }));
   RemReadable(&newReader);
   RemWritable(&newWriter);
   close(fd);
}

TEST_F(UvAdapter, ReRegisteringASocketWatchRePointsItAtTheNewFd)
{
   Pair a, b;
   Probe p;
   ASSERT_EQ(Readable(&p, a.fd[0]), 0);
   // The fd is not part of the key, so this moves the one registration instead of adding a second.
   // Data arriving on a must then go unnoticed.
   ASSERT_EQ(Readable(&p, b.fd[0]), 0); // same key: now watches b
   ASSERT_EQ(Readable(&p, b.fd[0]), 0); // again: nothing changes
   EXPECT_EQ(SkiffUv_RegistrationCount(), 1u);
   a.Send();
   RunForMs(5);
   EXPECT_EQ(p.calls, 0);
   b.Send();
   ASSERT_TRUE(RunUntil([&] { return p.calls > 0; }));
   RemReadable(&p);
   Turn();
   EXPECT_FALSE(uv_loop_alive(&loop));
}

TEST_F(UvAdapter, ASecondKeyOnAnFdDirectionAlreadyWatchedIsRefused)
{
   Pair s;
   Probe p, q;
   ASSERT_EQ(Readable(&p, s.fd[0]), 0);
   // The existing watch keeps its place and the newcomer gets -1. Each direction of an fd has room
   // for one key, but the two directions may belong to different probes.
   EXPECT_EQ(Readable(&q, s.fd[0]), -1);
   EXPECT_EQ(Writable(&q, s.fd[0]), 0); // the other direction is free
   EXPECT_EQ(SkiffUv_RegistrationCount(), 2u);
   RemReadable(&p);
   RemWritable(&q);
}

TEST_F(UvAdapter, PeerHangupIsReadable)
{
   Pair s;
   Probe p;
   // End of file stays readable for good, so the callback has to remove itself or it would run in
   // each turn.
   p.action = [&] { RemReadable(&p); };
   ASSERT_EQ(Readable(&p, s.fd[0]), 0);
   close(s.fd[1]);
   s.fd[1] = -1;
   ASSERT_TRUE(RunUntil([&] { return p.calls > 0; }));
   char c;
   // A read of 0 is the end of the stream, which confirms that the wakeup came from the hangup and
   // not from data.
   EXPECT_EQ(read(s.fd[0], &c, 1), 0);
}

TEST_F(UvAdapter, ASocketErrorReachesTheWatchesAndTheyStayUntilRemoved)
{
   // A non-blocking connect to a loopback port nobody listens on.
   int probeFd = socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in addr{};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof addr;
   // The port in addr is 0, so the system picks a free one, and getsockname then writes it into
   // addr for the connect below.
   ASSERT_EQ(bind(probeFd, reinterpret_cast<sockaddr *>(&addr), len), 0);
   ASSERT_EQ(getsockname(probeFd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
   close(probeFd); // its port is now (almost certainly) closed
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
   int rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
   // Loopback may refuse at once or let the connect finish later. Either way the socket is left
   // for the watch to report on.
   ASSERT_TRUE(rc == 0 || errno == EINPROGRESS || errno == ECONNREFUSED);
   Probe w;
   ASSERT_EQ(Writable(&w, fd), 0);
   ASSERT_TRUE(RunUntil([&] { return w.calls >= 3; })); // keeps reporting until removed
   int err = 0;
   socklen_t errLen = sizeof err;
   // Reading SO_ERROR also clears the pending error. Its value is not checked, since connect may
   // have reported the failure already.
   getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen);
   RemWritable(&w);
   const int calls = w.calls;
   RunForMs(3);
   EXPECT_EQ(w.calls, calls);
   close(fd);
}

// ------------------------------------------------- arguments and lifecycle

TEST_F(UvAdapter, RemovingUnknownRegistrationsDoesNothing)
{
   Probe p, other;
   ASSERT_EQ(Timer(&p, 1000), 0);
   // Each removal here differs from the registered key in at least one part: client data, flags,
   // kind, callback or class. The timer has to survive them all and still fire once.
   RemTimer(&other);
   RemPeriodic(&p);
   RemReadable(&p);
   RemWritable(&p);
   Rem(SKIFF_POLL_ONESHOT, &p, SKIFF_POLL_TIMER, Hit2);
   Rem(SKIFF_POLL_ONESHOT, &p, SKIFF_POLL_SOCKET);
   Rem(0x7777, &p, 99);
   SkiffUv_Remove(2, SKIFF_POLL_ONESHOT, Hit, &p, SKIFF_POLL_TIMER);
   EXPECT_EQ(SkiffUv_RegistrationCount(), 1u);
   uv_run(&loop, UV_RUN_DEFAULT);
   EXPECT_EQ(p.calls, 1);
   RemTimer(&p);
   RemTimer(&p);
}

TEST_F(UvAdapter, InvalidArgumentsAreRefused)
{
   Probe p;
   Pair s;
   EXPECT_EQ(Timer(&p, -1), -1);
   EXPECT_EQ(Periodic(&p, INT64_MIN), -1);
   EXPECT_EQ(Reg(SKIFF_POLL_ONESHOT, &p, SKIFF_POLL_TIMER, 10, nullptr), -1);
   EXPECT_EQ(Reg(SKIFF_POLL_SOCKET_READABLE, &p, SKIFF_POLL_SOCKET, s.fd[0], nullptr), -1);
   EXPECT_EQ(Reg(SKIFF_POLL_SOCKET_READABLE, &p, SKIFF_POLL_TIMER, 10),
             -1); // socket flag, timer kind
   EXPECT_EQ(Reg(SKIFF_POLL_PERIODIC, &p, SKIFF_POLL_SOCKET, s.fd[0]),
             -1); // timer flag, socket kind
   EXPECT_EQ(Reg(SKIFF_POLL_ONESHOT, &p, SKIFF_POLL_SOCKET, s.fd[0]), -1);
   EXPECT_EQ(Reg(0x2, &p, SKIFF_POLL_TIMER, 10), -1);
   EXPECT_EQ(Reg(0x111, &p, SKIFF_POLL_SOCKET, s.fd[0]), -1);
   EXPECT_EQ(Reg(SKIFF_POLL_ONESHOT, &p, 0, 10), -1);
   EXPECT_EQ(Reg(SKIFF_POLL_ONESHOT, &p, 3, 10), -1);
   EXPECT_EQ(SkiffUv_Register(0, SKIFF_POLL_ONESHOT, Hit, &p, SKIFF_POLL_TIMER, 10, nullptr), -1);
   EXPECT_EQ(Readable(&p, -1), -1);
   // 1 << 40 does not fit in an int. Cut to 32 bits it would turn into descriptor 0, a valid
   // number, so the range must be checked before the conversion.
   EXPECT_EQ(Reg(SKIFF_POLL_SOCKET_READABLE, &p, SKIFF_POLL_SOCKET, INT64_C(1) << 40), -1);
   // Duplicating and closing gives a number that was valid a moment ago and is now unused.
   int closedFd = dup(s.fd[0]);
   close(closedFd);
   EXPECT_EQ(Readable(&p, closedFd), -1); // libuv refuses a closed fd
   char path[] = "/tmp/skiff_uv_testXXXXXX";
   int file = mkstemp(path);
   ASSERT_GE(file, 0);
   // Unlinked at once, so the file disappears when its descriptor is closed, even if a check fails
   // first.
   unlink(path);
   EXPECT_EQ(Readable(&p, file), -1); // and a regular file (epoll cannot watch it)
   close(file);
   // Refused registrations must leave nothing behind, including those that got as far as libuv
   // before failing.
   EXPECT_EQ(SkiffUv_RegistrationCount(), 0u);
   RunForMs(2);
   EXPECT_EQ(p.calls, 0);
   // A failed re-registration leaves the earlier one in place.
   ASSERT_EQ(Timer(&p, 1000), 0);
   // The arguments must be checked before the old entry is touched; otherwise this call would
   // cancel the valid 1000 us timer.
   EXPECT_EQ(Timer(&p, -5), -1);
   EXPECT_EQ(SkiffUv_RegistrationCount(), 1u);
   uv_run(&loop, UV_RUN_DEFAULT);
   EXPECT_EQ(p.calls, 1);
}

TEST_F(UvAdapter, NotAttachedRefusesAndAttachIsChecked)
{
   Probe p;
   EXPECT_FALSE(SkiffUv_Attach(&loop)); // already attached
   EXPECT_FALSE(SkiffUv_Attach(nullptr));
   SkiffUv_Detach();
   SkiffUv_Detach(); // twice is harmless
   EXPECT_EQ(Timer(&p, 0), -1);
   Pair s;
   EXPECT_EQ(Readable(&p, s.fd[0]), -1);
   RemTimer(&p);
   EXPECT_EQ(SkiffUv_RegistrationCount(), 0u);
   // The same null check as above, now while detached, so the refusal cannot come from the adapter
   // being attached already.
   EXPECT_FALSE(SkiffUv_Attach(nullptr));
   ASSERT_TRUE(SkiffUv_Attach(&loop));
}

TEST_F(UvAdapter, RegistrationCountFollowsEveryChange)
{
   Pair s;
   Probe a, b;
   EXPECT_EQ(SkiffUv_RegistrationCount(), 0u);
   ASSERT_EQ(Timer(&a, 0), 0);
   ASSERT_EQ(Periodic(&a, 1000), 0);
   ASSERT_EQ(Readable(&b, s.fd[0]), 0);
   ASSERT_EQ(Writable(&b, s.fd[0]), 0);
   EXPECT_EQ(SkiffUv_RegistrationCount(), 4u);
   ASSERT_EQ(Timer(&a, 5), 0); // replacement, not a new one
   EXPECT_EQ(SkiffUv_RegistrationCount(), 4u);
   RemWritable(&b);
   EXPECT_EQ(SkiffUv_RegistrationCount(), 3u);
   RemPeriodic(&a);
   EXPECT_EQ(SkiffUv_RegistrationCount(), 2u);
   // The periodic timer of a is gone, so only the one-shot can raise its count. Firing drops the
   // registration without a call to Remove, which takes the count from 2 to 1.
   ASSERT_TRUE(RunUntil([&] { return a.calls == 1; }));
   EXPECT_EQ(SkiffUv_RegistrationCount(), 1u);
   RemReadable(&b);
   EXPECT_EQ(SkiffUv_RegistrationCount(), 0u);
}

TEST_F(UvAdapter, DetachDropsEverythingAndClosesEveryHandle)
{
   Pair s;
   Probe p[6];
   ASSERT_EQ(Timer(&p[0], 0), 0);
   ASSERT_EQ(Timer(&p[1], 1000), 0);
   ASSERT_EQ(Periodic(&p[2], 0), 0);
   ASSERT_EQ(Periodic(&p[3], 5000000000LL), 0);
   ASSERT_EQ(Readable(&p[4], s.fd[0]), 0);
   ASSERT_EQ(Writable(&p[4], s.fd[0]), 0);
   ASSERT_EQ(Writable(&p[5], s.fd[1]), 0);
   RemTimer(&p[1]); // a close still pending when Detach starts
   // Seven were registered and one removed. p[4] counts twice, once for each direction.
   EXPECT_EQ(SkiffUv_RegistrationCount(), 6u);
   s.Send();
   // Some of these are ready to fire, but Detach must get its handles closed without delivering
   // any callback, as the zero counts below confirm.
   SkiffUv_Detach();
   EXPECT_EQ(SkiffUv_RegistrationCount(), 0u);
   EXPECT_EQ(CountHandles(&loop), 0);
   EXPECT_FALSE(uv_loop_alive(&loop));
   for (Probe &q : p) EXPECT_EQ(q.calls, 0);
   // Attach and detach may be repeated, also onto another loop.
   for (int i = 0; i < 3; i++) {
      uv_loop_t other;
      ASSERT_EQ(uv_loop_init(&other), 0);
      ASSERT_TRUE(SkiffUv_Attach(&other));
      Probe q;
      ASSERT_EQ(Timer(&q, 0), 0);
      // The byte sent before the first Detach was never read, so this fd is readable at once on
      // each new loop.
      ASSERT_EQ(Readable(&q, s.fd[0]), 0); // the fd is watchable again on the new loop
      uv_run(&other, UV_RUN_NOWAIT);
      EXPECT_GE(q.calls, 1);
      SkiffUv_Detach();
      EXPECT_EQ(CountHandles(&other), 0);
      // Succeeds only if Detach left no handle behind. The loop is a local variable, so it must be
      // closed before the iteration ends.
      EXPECT_EQ(uv_loop_close(&other), 0);
   }
   // Puts the adapter back on the fixture's loop, the state in which SetUp left it.
   ASSERT_TRUE(SkiffUv_Attach(&loop));
}

TEST_F(UvAdapter, ManyRegistrationsComeAndGoWithoutLeaks)
{
   std::vector<Probe> probes(500);
   std::vector<Pair> pairs(20);
   for (int round = 0; round < 5; round++) {
      for (size_t i = 0; i < probes.size(); i++) {
         // Delays from 0 to 600 us, so zero and real delays are mixed. Every third probe also gets
         // a periodic timer, which has its own key beside the one-shot.
         ASSERT_EQ(Timer(&probes[i], static_cast<int64_t>(i % 7) * 100), 0);
         if (i % 3 == 0) {
            ASSERT_EQ(Periodic(&probes[i], 0), 0);
         }
      }
      for (size_t i = 0; i < pairs.size(); i++) {
         // The first 20 probes serve the sockets as well, so a single client data pointer can have
         // up to four registrations at once.
         ASSERT_EQ(Readable(&probes[i], pairs[i].fd[0]), 0);
         ASSERT_EQ(Writable(&probes[i], pairs[i].fd[0]), 0);
      }
      RunForMs(3);
      for (size_t i = 0; i < probes.size(); i++) {
         // Removes all the periodic timers but only the even one-shots. Some of those have fired
         // by now, so removing a live entry and a missing one both occur here.
         if (i % 3 == 0) RemPeriodic(&probes[i]);
         if (i % 2 == 0) RemTimer(&probes[i]);
      }
      // Only the even pairs are removed here. The odd ones stay watched, to be dropped either by
      // Detach or by hand.
      for (size_t i = 0; i < pairs.size(); i += 2) {
         RemReadable(&probes[i]);
         RemWritable(&probes[i]);
      }
      // Odd rounds detach with watches still active. Even rounds remove them one by one, and the 3
      // ms run gives any remaining one-shots, due within 600 us, time to fire, so the count must
      // reach 0 without a Detach.
      if (round % 2) {
         SkiffUv_Detach(); // drops the rest
         ASSERT_TRUE(SkiffUv_Attach(&loop));
      } else {
         for (size_t i = 1; i < pairs.size(); i += 2) {
            RemReadable(&probes[i]);
            RemWritable(&probes[i]);
         }
         RunForMs(3);
         EXPECT_EQ(SkiffUv_RegistrationCount(), 0u);
      }
   }
}

} // namespace
