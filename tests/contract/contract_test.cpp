// The host contract of skiff.h, checked once for every host: each shipped
// adapter on its own loop and the recording loop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "hosts.h"

namespace skiff_test {
namespace {

using Clock = std::chrono::steady_clock;

// The flag values are part of the ABI, whatever names build them.
static_assert(SKIFF_POLL_ONESHOT == 0x000u && SKIFF_POLL_PERIODIC == 0x001u);
static_assert(SKIFF_POLL_SOCKET_READABLE == 0x115u && SKIFF_POLL_SOCKET_WRITABLE == 0x119u);

// Depth of Register / Remove calls in progress: a callback that runs
// while it is not 0 breaks the contract.
int g_inHostCall = 0;
// A tally rather than an immediate failure: callbacks add to it, and TearDown asserts that it is
// 0.
int g_callbacksInsideHostCall = 0;

// Client data for a registration. Its address is part of the key, so a probe must outlive its
// registration; action lets a test act from inside the callback.
struct Probe {
   int calls = 0;
   Clock::time_point first;
   std::function<void()> action;
};

void Note(Probe *p)
{
   if (g_inHostCall != 0) g_callbacksInsideHostCall++;
   // The count goes up before the action runs, so an action sees its own call included: on the
   // third call it reads 3.
   if (p->calls++ == 0) p->first = Clock::now();
   if (p->action) p->action();
}
void SKIFF_CALL Hit(void *data)
{
   Note(static_cast<Probe *>(data));
}
// Behaves as Hit does, but is a separate function, so two keys can differ in the callback alone.
void SKIFF_CALL HitOther(void *data)
{
   Note(static_cast<Probe *>(data));
}

// Tests watch fd[0]; fd[1] is the peer that makes it readable.
struct SocketPair {
   int fd[2] = {-1, -1};
   SocketPair()
   {
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
      // Non-blocking mode lets the read loop in Drain end with an error once the socket is empty,
      // where it would otherwise hang.
      for (int f : fd) fcntl(f, F_SETFL, fcntl(f, F_GETFL) | O_NONBLOCK);
   }
   ~SocketPair()
   {
      for (int f : fd) close(f);
   }
   // The byte stays in the socket until Drain, so fd[0] remains readable across turns.
   void Send() { EXPECT_EQ(write(fd[1], "x", 1), 1); }
   void Drain()
   {
      char buf[64];
      while (read(fd[0], buf, sizeof buf) > 0) {
      }
   }
};

// Runs against the host type H: its static Register and Remove are the functions under test, and
// the member host supplies the loop and the registration count.
template <typename H>
class HostContract : public ::testing::Test {
protected:
   void SetUp() override { g_callbacksInsideHostCall = 0; }
   void TearDown() override
   {
      EXPECT_EQ(g_callbacksInsideHostCall, 0) << "a callback ran inside register or remove";
   }

   int32_t Reg(uint32_t flags, Probe *p, uint32_t kind, int64_t info, SkiffPollCallback cb = Hit)
   {
      // A depth, not a flag: a callback wrongly run inside register could call Reg again, and the
      // inner return must not clear the outer mark.
      g_inHostCall++;
      int32_t rc = H::Register(SKIFF_POLL_CLASS_DEFAULT, flags, cb, p, kind, info, nullptr);
      g_inHostCall--;
      return rc;
   }
   void Rem(uint32_t flags, Probe *p, uint32_t kind, SkiffPollCallback cb = Hit)
   {
      g_inHostCall++;
      H::Remove(SKIFF_POLL_CLASS_DEFAULT, flags, cb, p, kind);
      g_inHostCall--;
   }
   int32_t OneShot(Probe *p, int64_t us)
   {
      return Reg(SKIFF_POLL_ONESHOT, p, SKIFF_POLL_TIMER, us);
   }
   int32_t Periodic(Probe *p, int64_t us)
   {
      return Reg(SKIFF_POLL_PERIODIC, p, SKIFF_POLL_TIMER, us);
   }
   int32_t Readable(Probe *p, int fd, SkiffPollCallback cb = Hit)
   {
      // The descriptor travels as info and is not part of the key.
      return Reg(SKIFF_POLL_SOCKET_READABLE, p, SKIFF_POLL_SOCKET, fd, cb);
   }
   int32_t Writable(Probe *p, int fd, SkiffPollCallback cb = Hit)
   {
      return Reg(SKIFF_POLL_SOCKET_WRITABLE, p, SKIFF_POLL_SOCKET, fd, cb);
   }

   bool RunUntil(const std::function<bool()> &done, int timeoutMs = 3000)
   {
      return RunHostUntil(host, done, timeoutMs);
   }
   void RunFor(int ms) { RunHostFor(host, ms); }

   H host;
};

TYPED_TEST_SUITE(HostContract, ContractHosts, HostNames);

TYPED_TEST(HostContract, OneShotFiresOnceNotEarlyAndIsGoneBeforeItsCallback)
{
   Probe p;
   // Starts at a value the check below rejects, so an action that did not run cannot pass for a
   // count of 0.
   size_t countInside = 99;
   p.action = [&] { countInside = this->host.Count(); };
   const auto start = Clock::now();
   ASSERT_EQ(this->OneShot(&p, 30000), 0);
   EXPECT_EQ(this->host.Count(), 1u);
   ASSERT_TRUE(this->RunUntil([&] { return p.calls > 0; }));
   EXPECT_GE(p.first - start, std::chrono::microseconds(30000));
   EXPECT_EQ(countInside, 0u) << "a one-shot timer is unlinked before it is called";
   // Twice the delay again, time enough for a wrong second firing to show.
   this->RunFor(60);
   EXPECT_EQ(p.calls, 1);

   // Delays beyond 32 bits of microseconds (libcurl may ask for hours).
   Probe later;
   // This is 5000 seconds; the largest 32-bit count of microseconds is 4294967295.
   ASSERT_EQ(this->OneShot(&later, 5000000000LL), 0);
   this->RunFor(30);
   EXPECT_EQ(later.calls, 0);
   this->Rem(SKIFF_POLL_ONESHOT, &later, SKIFF_POLL_TIMER);
   EXPECT_EQ(this->host.Count(), 0u);
}

TYPED_TEST(HostContract, PeriodicFiresUntilRemovedFromItsOwnCallback)
{
   Probe p;
   p.action = [&] {
      // Removes the timer while its own callback is on the stack; the host must not arm it again
      // afterwards.
      if (p.calls == 3) this->Rem(SKIFF_POLL_PERIODIC, &p, SKIFF_POLL_TIMER);
   };
   const auto start = Clock::now();
   ASSERT_EQ(this->Periodic(&p, 10000), 0);
   this->host.RunDry(); // returns once the timer is removed
   EXPECT_EQ(p.calls, 3);
   // Three periods of 10 ms put the third call at 30 ms or later.
   EXPECT_GE(Clock::now() - start, std::chrono::microseconds(30000));
   EXPECT_EQ(this->host.Count(), 0u);
}

TYPED_TEST(HostContract, AOneShotRegistersItsOwnKeyAgainFromItsCallback)
{
   Probe p;
   p.action = [&] {
      EXPECT_EQ(this->host.Count(), 0u);
      this->Rem(SKIFF_POLL_ONESHOT, &p, SKIFF_POLL_TIMER); // not there: nothing happens
      // The first call re-arms with no delay, the second with 2 ms and the third not at all, so
      // RunDry ends after three calls.
      if (p.calls < 3) {
         ASSERT_EQ(this->OneShot(&p, p.calls == 1 ? 0 : 2000), 0);
      }
   };
   ASSERT_EQ(this->OneShot(&p, 0), 0);
   this->host.RunDry();
   EXPECT_EQ(p.calls, 3);
   EXPECT_EQ(this->host.Count(), 0u);
}

TYPED_TEST(HostContract, ZeroDelayRunsAfterTheRegisteringCallbackReturns)
{
   Probe inner, outer;
   bool outerReturned = false;
   bool innerSawOuterReturned = false;
   inner.action = [&] { innerSawOuterReturned = outerReturned; };
   // The flag is set as the last step, after the zero-delay registration. Had inner run from
   // within register or before outer finished, it would have recorded false.
   outer.action = [&] {
      ASSERT_EQ(this->OneShot(&inner, 0), 0);
      EXPECT_EQ(inner.calls, 0);
      outerReturned = true;
   };
   ASSERT_EQ(this->OneShot(&outer, 0), 0);
   EXPECT_EQ(outer.calls, 0); // never from inside register
   ASSERT_TRUE(this->RunUntil([&] { return inner.calls > 0; }));
   EXPECT_TRUE(innerSawOuterReturned);
}

TYPED_TEST(HostContract, RemovalBeforeFiringMeansItNeverFires)
{
   // Both due in the same turn: whichever runs first removes the other.
   Probe a, b;
   // Each timer cancels the other, so the sum of calls must be 1 whatever order the host picks.
   a.action = [&] { this->Rem(SKIFF_POLL_ONESHOT, &b, SKIFF_POLL_TIMER); };
   b.action = [&] { this->Rem(SKIFF_POLL_ONESHOT, &a, SKIFF_POLL_TIMER); };
   ASSERT_EQ(this->OneShot(&a, 0), 0);
   ASSERT_EQ(this->OneShot(&b, 0), 0);
   // A ready socket watch removed by a timer of the same turn.
   SocketPair s;
   s.Send();
   Probe watch, remover;
   // Whether the watch fires before the remover depends on the host's order, so both are accepted.
   // The count taken at removal must simply not grow; -1 would reveal that the remover did not
   // run.
   int watchCallsAtRemoval = -1;
   remover.action = [&] {
      this->Rem(SKIFF_POLL_SOCKET_READABLE, &watch, SKIFF_POLL_SOCKET);
      watchCallsAtRemoval = watch.calls;
   };
   ASSERT_EQ(this->Readable(&watch, s.fd[0]), 0);
   ASSERT_EQ(this->OneShot(&remover, 0), 0);
   this->RunFor(100);
   EXPECT_EQ(a.calls + b.calls, 1);
   EXPECT_EQ(remover.calls, 1);
   EXPECT_EQ(watch.calls, watchCallsAtRemoval) << "fired after its removal";
   // And a timer removed long before it is due.
   Probe late;
   ASSERT_EQ(this->OneShot(&late, 20000), 0);
   this->Rem(SKIFF_POLL_ONESHOT, &late, SKIFF_POLL_TIMER);
   // Runs well past the 20 ms delay, so a timer that survived its removal would be seen.
   this->RunFor(60);
   EXPECT_EQ(late.calls, 0);
   EXPECT_EQ(this->host.Count(), 0u);
}

TYPED_TEST(HostContract, OneFdIsWatchedForReadingAndWritingAtOnce)
{
   SocketPair s;
   // As the library does it: one callback and client data, two flags.
   Probe p;
   // The two keys differ in flags alone, which is why the count is 2.
   ASSERT_EQ(this->Readable(&p, s.fd[0]), 0);
   ASSERT_EQ(this->Writable(&p, s.fd[0]), 0);
   EXPECT_EQ(this->host.Count(), 2u);
   // An idle socket has room to send, so its writable watch fires on turn after turn without being
   // registered again.
   ASSERT_TRUE(this->RunUntil([&] { return p.calls >= 3; })); // writable: again and again
   this->Rem(SKIFF_POLL_SOCKET_WRITABLE, &p, SKIFF_POLL_SOCKET);
   // Gives the host some turns after the removal, then zeroes the count, so the quiet check covers
   // just the turns that follow.
   this->RunFor(30);
   p.calls = 0;
   this->RunFor(50);
   EXPECT_EQ(p.calls, 0) << "nothing to read and no writable watch";
   s.Send();
   // The byte is not read, so the watch must fire again; a host that reported only the change to
   // readable would stop at one call.
   ASSERT_TRUE(this->RunUntil([&] { return p.calls >= 2; })) << "readable until drained";
   // Empties the socket, so the reader registered below starts out with nothing to read.
   s.Drain();
   this->Rem(SKIFF_POLL_SOCKET_READABLE, &p, SKIFF_POLL_SOCKET);
   EXPECT_EQ(this->host.Count(), 0u);

   // Two callbacks on one fd: each direction reaches its own.
   Probe reader, writer;
   ASSERT_EQ(this->Readable(&reader, s.fd[0], Hit), 0);
   ASSERT_EQ(this->Writable(&writer, s.fd[0], HitOther), 0);
   ASSERT_TRUE(this->RunUntil([&] { return writer.calls > 0; }));
   EXPECT_EQ(reader.calls, 0);
   s.Send();
   // This byte is left unread on purpose: it keeps the reader firing, which the check after the
   // writer's removal relies on.
   ASSERT_TRUE(this->RunUntil([&] { return reader.calls > 0; }));
   // The writer removes itself from its callback; the reader stays.
   writer.action = [&] {
      this->Rem(SKIFF_POLL_SOCKET_WRITABLE, &writer, SKIFF_POLL_SOCKET, HitOther);
   };
   // The count falls from 2 to 1 when the writer's next callback takes its own watch away.
   ASSERT_TRUE(this->RunUntil([&] { return this->host.Count() == 1; }));
   const int readerBefore = reader.calls;
   // More calls than before show that dropping one direction left the other direction of the same
   // descriptor working.
   ASSERT_TRUE(this->RunUntil([&] { return reader.calls > readerBefore; }));
   this->Rem(SKIFF_POLL_SOCKET_READABLE, &reader, SKIFF_POLL_SOCKET, Hit);
   this->host.RunDry();
   EXPECT_EQ(this->host.Count(), 0u);
}

TYPED_TEST(HostContract, ADuplicateKeyReplacesTheRegistration)
{
   Probe p;
   const auto start = Clock::now();
   // An hour long: if the second registration did not replace this one, the count would be 2 and
   // RunDry would keep waiting.
   ASSERT_EQ(this->OneShot(&p, 3600LL * 1000000), 0);
   ASSERT_EQ(this->OneShot(&p, 20000), 0); // re-armed with the new delay
   EXPECT_EQ(this->host.Count(), 1u);
   this->host.RunDry();
   EXPECT_EQ(p.calls, 1);
   EXPECT_GE(p.first - start, std::chrono::microseconds(20000));

   SocketPair s, t;
   Probe w;
   ASSERT_EQ(this->Writable(&w, s.fd[0]), 0);
   ASSERT_EQ(this->Writable(&w, s.fd[0]), 0);
   EXPECT_EQ(this->host.Count(), 1u);
   // Only info differs from the call before, so the count must stay at 1.
   ASSERT_EQ(this->Writable(&w, t.fd[0]), 0); // the same key on another fd: re-pointed
   EXPECT_EQ(this->host.Count(), 1u);
   ASSERT_TRUE(this->RunUntil([&] { return w.calls > 0; }));
   this->Rem(SKIFF_POLL_SOCKET_WRITABLE, &w, SKIFF_POLL_SOCKET);
   EXPECT_EQ(this->host.Count(), 0u);
}

TYPED_TEST(HostContract, RemovingWhatIsNotRegisteredDoesNothing)
{
   Probe p, other;
   ASSERT_EQ(this->Periodic(&p, 5000), 0);
   // Each row differs from the live periodic timer's key in at least one field, so a host that
   // compares just part of the key would remove the wrong entry.
   struct {
      uint32_t flags, kind;
      Probe *data;
      SkiffPollCallback cb;
   } cases[] = {
      {SKIFF_POLL_ONESHOT, SKIFF_POLL_TIMER, &p, Hit},       // other flags
      {SKIFF_POLL_PERIODIC, SKIFF_POLL_TIMER, &other, Hit},  // other data
      {SKIFF_POLL_PERIODIC, SKIFF_POLL_TIMER, &p, HitOther}, // other callback
      {SKIFF_POLL_PERIODIC, SKIFF_POLL_SOCKET, &p, Hit},     // other kind
      {SKIFF_POLL_SOCKET_READABLE, SKIFF_POLL_SOCKET, &p, Hit},
      {SKIFF_POLL_SOCKET_WRITABLE, SKIFF_POLL_SOCKET, &other, Hit},
   };
   for (const auto &c : cases) this->Rem(c.flags, c.data, c.kind, c.cb);
   EXPECT_EQ(this->host.Count(), 1u);
   // The timer must still fire after all the mismatched removals, not merely be counted.
   ASSERT_TRUE(this->RunUntil([&] { return p.calls >= 2; }));
   this->Rem(SKIFF_POLL_PERIODIC, &p, SKIFF_POLL_TIMER);
   this->Rem(SKIFF_POLL_PERIODIC, &p, SKIFF_POLL_TIMER); // twice
   EXPECT_EQ(this->host.Count(), 0u);
   // With nothing left registered, this has to return at once.
   this->host.RunDry();
}

TYPED_TEST(HostContract, InvalidRegistrationsAreRefusedAndLeaveNothing)
{
   if (!TypeParam::kChecksArguments) GTEST_SKIP() << "the recording host accepts anything";
   SocketPair s;
   Probe p;
   // One row per fault, in turn: negative delay, null callback, socket flag on a timer, timer flag
   // on a socket, negative descriptor, kind 3, flags 0x7 and class 2.
   struct {
      uint32_t classSet, flags, kind;
      int64_t info;
      SkiffPollCallback cb;
   } cases[] = {
      {SKIFF_POLL_CLASS_DEFAULT, SKIFF_POLL_ONESHOT, SKIFF_POLL_TIMER, -1, Hit},
      {SKIFF_POLL_CLASS_DEFAULT, SKIFF_POLL_ONESHOT, SKIFF_POLL_TIMER, 0, nullptr},
      {SKIFF_POLL_CLASS_DEFAULT, SKIFF_POLL_SOCKET_READABLE, SKIFF_POLL_TIMER, 0, Hit},
      {SKIFF_POLL_CLASS_DEFAULT, SKIFF_POLL_PERIODIC, SKIFF_POLL_SOCKET, s.fd[0], Hit},
      {SKIFF_POLL_CLASS_DEFAULT, SKIFF_POLL_SOCKET_READABLE, SKIFF_POLL_SOCKET, -1, Hit},
      {SKIFF_POLL_CLASS_DEFAULT, SKIFF_POLL_ONESHOT, 3, 0, Hit},
      {SKIFF_POLL_CLASS_DEFAULT, 0x7, SKIFF_POLL_TIMER, 0, Hit},
      {2, SKIFF_POLL_ONESHOT, SKIFF_POLL_TIMER, 0, Hit},
   };
   for (const auto &c : cases) {
      // Calls the host directly because Reg fixes the class; any non-zero status counts as a
      // refusal.
      EXPECT_NE(TypeParam::Register(c.classSet, c.flags, c.cb, &p, c.kind, c.info, nullptr), 0)
         << "flags " << c.flags << " kind " << c.kind << " info " << c.info;
   }
   // A refusal must also leave no entry behind, and the run below confirms that no callback comes
   // of it.
   EXPECT_EQ(this->host.Count(), 0u);
   this->RunFor(30);
   EXPECT_EQ(p.calls, 0);
}

} // namespace
} // namespace skiff_test
