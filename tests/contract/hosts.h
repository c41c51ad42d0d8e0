// The hosts of the contract suite: each shipped adapter on its own loop,
// and the recording loop of the host-call tests.  Every host offers the
// same small interface:
//   kName, kChecksArguments       its name; whether it refuses bad arguments
//   Register, Remove              the two functions for Skiff_Init
//   Turn(maxWaitMs)               one turn of its loop, waiting at most so long
//   RunDry()                      the loop's own run until nothing is registered
//   Count()                       registrations held
// RunHostUntil and RunHostFor drive any of them in turns of 5 ms at most.
#ifndef SKIFF_TESTS_CONTRACT_HOSTS_H
#define SKIFF_TESTS_CONTRACT_HOSTS_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>

#include "skiff.h"
#include "test_loop.h"

#ifdef SKIFF_HAVE_UV
#include "skiff_uv.h"
#endif
#ifdef SKIFF_HAVE_EVENT
#include "skiff_event.h"
#endif
#ifdef SKIFF_HAVE_GLIB
#include "skiff_glib.h"
#endif
#ifdef SKIFF_HAVE_ASIO
#include "skiff_asio.hpp"
#endif

namespace skiff_test {

// Wraps different event loops in one static interface, so that a typed test can run unchanged on
// whichever loops the build has. A host owns its loop, ties it to the adapter whose Register and
// Remove go to Skiff_Init, and takes both down again in its destructor. Turn has to come back even
// when no I/O happens, so most hosts arm a one-shot timer around a single blocking iteration.
// RunHostUntil and RunHostFor repeat Turn against a steady-clock deadline, while RunDry has no
// deadline and hangs if a registration is never removed.
struct RecordingHost {
   static constexpr const char *kName = "recording";
   static constexpr bool kChecksArguments = false;
   static constexpr SkiffPollCallbackProc Register = TestLoop::Register;
   static constexpr SkiffPollCallbackRemoveProc Remove = TestLoop::Remove;
   void Turn(int maxWaitMs) { loop.RunOnce(maxWaitMs); }
   void RunDry()
   {
      // The 1000 bounds one wait and not the whole run, which goes on until RunOnce returns false.
      while (loop.RunOnce(1000)) {
      }
   }
   size_t Count() const { return loop.RegistrationCount(); }
   TestLoop loop;
};

#ifdef SKIFF_HAVE_UV
struct UvLoopHost {
   static constexpr const char *kName = "uv";
   static constexpr bool kChecksArguments = true;
   static constexpr SkiffPollCallbackProc Register = SkiffUv_Register;
   static constexpr SkiffPollCallbackRemoveProc Remove = SkiffUv_Remove;
   // The tick timer is initialised but not started. An inactive handle does not keep uv_run going,
   // so RunDry can still return.
   UvLoopHost()
   {
      uv_loop_init(&loop);
      uv_timer_init(&loop, &tick);
      EXPECT_TRUE(SkiffUv_Attach(&loop));
   }
   // uv_close only requests the close, and the loop must run to finish it. So tick is closed
   // before SkiffUv_Detach runs the loop; with a handle still open, uv_loop_close would return
   // UV_EBUSY instead of 0.
   ~UvLoopHost()
   {
      uv_close(reinterpret_cast<uv_handle_t *>(&tick), nullptr);
      SkiffUv_Detach(); // runs the loop until every handle is closed
      EXPECT_EQ(uv_loop_close(&loop), 0);
   }
   void Turn(int maxWaitMs)
   {
      // UV_RUN_ONCE blocks until something happens, and this timer is what bounds the wait: with 5
      // and no I/O, the call returns after about 5 ms. A repeat of 0 makes it fire once, and the
      // stop below keeps an unfired timer from holding up a later RunDry.
      uv_timer_start(
         &tick, [](uv_timer_t *) {}, static_cast<uint64_t>(maxWaitMs), 0);
      uv_run(&loop, UV_RUN_ONCE);
      uv_timer_stop(&tick);
   }
   void RunDry() { uv_run(&loop, UV_RUN_DEFAULT); }
   size_t Count() const { return SkiffUv_RegistrationCount(); }
   uv_loop_t loop;
   uv_timer_t tick;
};
#endif

#ifdef SKIFF_HAVE_EVENT
struct EventLoopHost {
   static constexpr const char *kName = "libevent";
   static constexpr bool kChecksArguments = true;
   static constexpr SkiffPollCallbackProc Register = SkiffEvent_Register;
   static constexpr SkiffPollCallbackRemoveProc Remove = SkiffEvent_Remove;
   EventLoopHost()
       : base(event_base_new()), tick(evtimer_new(
                                    base, [](evutil_socket_t, short, void *) {}, nullptr))
   {
      EXPECT_TRUE(SkiffEvent_Attach(base));
   }
   // The adapter lets go of the base first, then the tick event is freed, and the base goes last
   // because both depend on it.
   ~EventLoopHost()
   {
      SkiffEvent_Detach();
      event_free(tick);
      event_base_free(base);
   }
   void Turn(int maxWaitMs)
   {
      // Splits milliseconds into seconds and microseconds: 5 gives {0, 5000} and 1500 gives {1,
      // 500000}.
      timeval tv{maxWaitMs / 1000, (maxWaitMs % 1000) * 1000};
      event_add(tick, &tv);
      event_base_loop(base, EVLOOP_ONCE);
      event_del(tick);
   }
   void RunDry() { event_base_dispatch(base); }
   size_t Count() const { return SkiffEvent_RegistrationCount(); }
   // Declared before tick, since members are initialised in this order and evtimer_new needs the
   // base.
   event_base *base;
   event *tick;
};
#endif

#ifdef SKIFF_HAVE_GLIB
struct GlibLoopHost {
   static constexpr const char *kName = "glib";
   static constexpr bool kChecksArguments = true;
   static constexpr SkiffPollCallbackProc Register = SkiffGlib_Register;
   static constexpr SkiffPollCallbackRemoveProc Remove = SkiffGlib_Remove;
   GlibLoopHost() : context(g_main_context_new()) { EXPECT_TRUE(SkiffGlib_Attach(context)); }
   ~GlibLoopHost()
   {
      SkiffGlib_Detach();
      g_main_context_unref(context);
   }
   void Turn(int maxWaitMs)
   {
      // A fresh source per turn, attached to this host's own context. Destroying it detaches a
      // timeout that has not fired, and the unref drops the reference held here.
      GSource *tick = g_timeout_source_new(static_cast<guint>(maxWaitMs));
      g_source_set_callback(
         tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(tick, context);
      g_main_context_iteration(context, TRUE);
      g_source_destroy(tick);
      g_source_unref(tick);
   }
   // A GLib context does not report that it has run out of work, and a blocking iteration with no
   // sources would wait forever. The count is therefore checked before each iteration.
   void RunDry()
   {
      while (SkiffGlib_RegistrationCount() > 0) g_main_context_iteration(context, TRUE);
   }
   size_t Count() const { return SkiffGlib_RegistrationCount(); }
   GMainContext *context;
};
#endif

#ifdef SKIFF_HAVE_ASIO
struct AsioLoopHost {
   static constexpr const char *kName = "asio";
   static constexpr bool kChecksArguments = true;
   static constexpr SkiffPollCallbackProc Register = skiff::AsioHost::Register;
   static constexpr SkiffPollCallbackRemoveProc Remove = skiff::AsioHost::Remove;
   void Turn(int maxWaitMs)
   {
      // An io_context that ran out of work stays stopped, and later runs would return at once
      // without restart. run_one_for limits the wait itself, so no tick timer is needed.
      io.restart();
      io.run_one_for(std::chrono::milliseconds(maxWaitMs));
   }
   void RunDry()
   {
      io.restart();
      io.run();
   }
   size_t Count() const { return host.RegistrationCount(); }
   // Declared before host, which is constructed from it and is destroyed first.
   boost::asio::io_context io;
   skiff::AsioHost host{io};
};
#endif

using ContractHosts = ::testing::Types<RecordingHost
#ifdef SKIFF_HAVE_UV
                                       ,
                                       UvLoopHost
#endif
#ifdef SKIFF_HAVE_EVENT
                                       ,
                                       EventLoopHost
#endif
#ifdef SKIFF_HAVE_GLIB
                                       ,
                                       GlibLoopHost
#endif
#ifdef SKIFF_HAVE_ASIO
                                       ,
                                       AsioLoopHost
#endif
                                       >;

// Turns host's loop until done() is true or timeoutMs passes; true if done.
template <typename H>
bool RunHostUntil(H &host, const std::function<bool()> &done, int timeoutMs)
{
   // done() is asked before the deadline is checked, so a condition that is already true succeeds
   // without a turn, and one met during the last turn still counts.
   const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      host.Turn(5);
   }
   return true;
}

// Turns host's loop for ms milliseconds.
template <typename H>
void RunHostFor(H &host, int ms)
{
   // The deadline, not the number of turns, sets the length, as a turn can end early on an event
   // or, with asio, for lack of work.
   const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
   while (std::chrono::steady_clock::now() < end) host.Turn(5);
}

// Makes the test names show kName in place of a type index, as in HostTransfers/uv.
struct HostNames {
   template <typename T>
   static std::string GetName(int)
   {
      return T::kName;
   }
};

} // namespace skiff_test

#endif
