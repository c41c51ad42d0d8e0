// The exact register and remove calls the library makes on the host loop.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/internal.h"
#include "host_fixture.h"
#include "log_capture.h"
#include "test_loop.h"

namespace {

using skiff_test::HostCall;
using skiff_test::LogCapture;
using skiff_test::TestLoop;

// Calls the library's libcurl callbacks and request functions directly, then compares the calls
// recorded by the test loop with an expected list. Reg and Rem build the expected records, and
// ExpectCalls checks them against loop.calls in order. That list grows until ClearCalls, so a step
// that should be judged alone has to clear it first. The tests also read libraryState to check the
// socket list, the pending queue and the request set behind those calls. The lifecycle test at the
// end uses its own loop, because it has to start with the library uninitialised.
class HostCalls : public skiff_test::HostFixture {
protected:
   // The info value depends on the kind: a socket watch carries the socket number, a timer its
   // delay in microseconds.
   HostCall Reg(uint32_t flags, SkiffPollCallback cb, void *data, uint32_t kind, int64_t info)
   {
      return {true, SKIFF_POLL_CLASS_DEFAULT, flags, cb, data, kind, info, nullptr};
   }
   HostCall Rem(uint32_t flags, SkiffPollCallback cb, void *data, uint32_t kind)
   {
      // A removal is expected with info 0, whatever value the matching register carried.
      return {false, SKIFF_POLL_CLASS_DEFAULT, flags, cb, data, kind, 0, nullptr};
   }
   void ExpectCalls(const std::vector<HostCall> &expected)
   {
      // The assertion leaves this helper on a size mismatch, which keeps the loop below from
      // indexing past the recorded calls. The calling test still goes on.
      ASSERT_EQ(loop.calls.size(), expected.size());
      for (size_t i = 0; i < expected.size(); i++) {
         EXPECT_TRUE(loop.calls[i] == expected[i])
            << i << ": " << skiff_test::Describe(loop.calls[i]) << " wanted "
            << skiff_test::Describe(expected[i]);
         if (loop.calls[i].isRegister) {
            EXPECT_EQ(loop.calls[i].lock, nullptr);
         }
      }
   }
   // Made-up addresses that serve only to tell two handles apart. They point to no real handle, so
   // code under test that dereferenced one would crash.
   CURL *easyA = reinterpret_cast<CURL *>(0x1000);
   CURL *easyB = reinterpret_cast<CURL *>(0x2000);
};

TEST_F(HostCalls, SocketWatchesFollowLibcurlsWishes)
{
   SkiffCurlSocketCallback(easyA, 7, CURL_POLL_IN, nullptr, nullptr);
   SkiffSocketWatch *watch = libraryState->sockets;
   ASSERT_NE(watch, nullptr);
   // The watch record itself is the callback data, so its address has to stay the same for as long
   // as the host holds the registration.
   ExpectCalls({Reg(SKIFF_POLL_SOCKET_READABLE, SkiffDriveMulti, watch, SKIFF_POLL_SOCKET, 7)});

   loop.ClearCalls();
   SkiffCurlSocketCallback(easyA, 7, CURL_POLL_IN, nullptr, nullptr); // same wish
   ExpectCalls({});

   // A changed direction withdraws the old registration before making the new one. No clear is
   // needed first, as the check above found the list empty.
   SkiffCurlSocketCallback(easyA, 7, CURL_POLL_OUT, nullptr, nullptr);
   EXPECT_EQ(libraryState->sockets, watch); // the same record
   ExpectCalls({Rem(SKIFF_POLL_SOCKET_READABLE, SkiffDriveMulti, watch, SKIFF_POLL_SOCKET),
                Reg(SKIFF_POLL_SOCKET_WRITABLE, SkiffDriveMulti, watch, SKIFF_POLL_SOCKET, 7)});

   loop.ClearCalls();
   // The direction stays the same, yet the change of easy handle alone causes a remove and a fresh
   // register.
   SkiffCurlSocketCallback(easyB, 7, CURL_POLL_OUT, nullptr, nullptr); // another easy handle
   ExpectCalls({Rem(SKIFF_POLL_SOCKET_WRITABLE, SkiffDriveMulti, watch, SKIFF_POLL_SOCKET),
                Reg(SKIFF_POLL_SOCKET_WRITABLE, SkiffDriveMulti, watch, SKIFF_POLL_SOCKET, 7)});

   loop.ClearCalls();
   // INOUT becomes two registrations, readable before writable. The writable one already in place
   // is not kept: it is removed and registered again.
   SkiffCurlSocketCallback(easyB, 7, CURL_POLL_INOUT, nullptr, nullptr);
   ExpectCalls({Rem(SKIFF_POLL_SOCKET_WRITABLE, SkiffDriveMulti, watch, SKIFF_POLL_SOCKET),
                Reg(SKIFF_POLL_SOCKET_READABLE, SkiffDriveMulti, watch, SKIFF_POLL_SOCKET, 7),
                Reg(SKIFF_POLL_SOCKET_WRITABLE, SkiffDriveMulti, watch, SKIFF_POLL_SOCKET, 7)});

   loop.ClearCalls();
   // Both directions are withdrawn and the record leaves the list. From here on the test uses
   // watch only as an address to compare with the recorded data.
   SkiffCurlSocketCallback(easyB, 7, CURL_POLL_REMOVE, nullptr, nullptr);
   ExpectCalls({Rem(SKIFF_POLL_SOCKET_READABLE, SkiffDriveMulti, watch, SKIFF_POLL_SOCKET),
                Rem(SKIFF_POLL_SOCKET_WRITABLE, SkiffDriveMulti, watch, SKIFF_POLL_SOCKET)});
   EXPECT_EQ(libraryState->sockets, nullptr);

   loop.ClearCalls();
   SkiffCurlSocketCallback(easyB, 9, CURL_POLL_REMOVE, nullptr, nullptr); // unknown socket
   SkiffCurlSocketCallback(easyB, 9, CURL_POLL_NONE, nullptr, nullptr);
   ExpectCalls({});
}

TEST_F(HostCalls, NewestSocketFirstAndOneRecordPerSocket)
{
   SkiffCurlSocketCallback(easyA, 7, CURL_POLL_IN, nullptr, nullptr);
   SkiffCurlSocketCallback(easyA, 8, CURL_POLL_IN, nullptr, nullptr);
   ASSERT_NE(libraryState->sockets, nullptr);
   // A new record goes in at the head, so adding 7 and then 8 gives the list 8, 7, end.
   EXPECT_EQ(libraryState->sockets->socket, 8);
   EXPECT_EQ(libraryState->sockets->next->socket, 7);
   EXPECT_EQ(libraryState->sockets->next->next, nullptr);
   // Shutdown withdraws what libcurl left registered.
}

TEST_F(HostCalls, OneDriverTimerWithDelaysInMicroseconds)
{
   void *timer = SKIFF_DRIVER_TIMER_DATA;
   SkiffCurlTimerCallback(libraryState->multi, 0, nullptr);
   SkiffCurlTimerCallback(libraryState->multi, 0, nullptr); // still due: no host call
   // libcurl gives milliseconds and the host takes microseconds: 5000000 * 1000 = 5000000000,
   // which does not fit in 32 bits. A narrower multiplication would show up in the expected list.
   SkiffCurlTimerCallback(libraryState->multi, 5000000, nullptr);
   // libcurl passes -1 to delete its timer, so this gives a remove with no register after it. The
   // four callbacks together make one, zero, two and one host calls.
   SkiffCurlTimerCallback(libraryState->multi, -1, nullptr);
   // Nothing registered at first: nothing to remove.
   ExpectCalls(
      {Reg(SKIFF_POLL_ONESHOT, SkiffDriveMulti, timer, SKIFF_POLL_TIMER, 0),
       Rem(SKIFF_POLL_ONESHOT, SkiffDriveMulti, timer, SKIFF_POLL_TIMER),
       Reg(SKIFF_POLL_ONESHOT, SkiffDriveMulti, timer, SKIFF_POLL_TIMER, INT64_C(5000000000)),
       Rem(SKIFF_POLL_ONESHOT, SkiffDriveMulti, timer, SKIFF_POLL_TIMER)});
   EXPECT_EQ(loop.RegistrationCount(), 0u);
}

TEST_F(HostCalls, CapZeroQueuesEverySendAndCancelLeavesTheQueue)
{
   // The library refuses a second init while it is running, so the fixture's instance has to go
   // before the cap can be set to 0.
   Skiff_Shutdown();
   ASSERT_TRUE(Skiff_InitEx(TestLoop::Register, TestLoop::Remove, 0));
   auto done = [](SkiffRequest *, SkiffResponse *r, void *) { Skiff_FreeResponse(r); };
   SkiffRequest *r[3];
   for (auto &request : r) {
      request = Skiff_CreateRequest("http://127.0.0.1:9/", SKIFF_METHOD_GET, nullptr, nullptr, "");
      // Sending succeeds even though the request only waits. Its state stays idle, so the queued
      // flag is what tells it from an unsent one.
      ASSERT_TRUE(Skiff_SendRequest(request, done, nullptr));
      EXPECT_TRUE(request->links.queued);
      EXPECT_EQ(request->state, SKIFF_STATE_IDLE);
   }
   EXPECT_FALSE(Skiff_SendRequest(r[0], done, nullptr)); // already queued
   SkiffRequestQueue *queue = libraryState->pendingQueue;
   EXPECT_EQ(queue->count, 3u);

   // The limit set while queued is kept for the start.
   Skiff_SetInactivityTimeout(r[2], SKIFF_STATE_SENDING, 5);
   // Slot 0 holds the limit for the sending state; the receiving limit is found in slot 2 in a
   // later test.
   EXPECT_EQ(r[2]->options.inactivityTimeout[0], 5u);

   // With r[0], r[1] and r[2] linked in that order, taking out the middle has to join r[0] and
   // r[2] in both directions. The state becomes done at once, without a loop pass.
   Skiff_CancelRequest(r[1]); // the middle one
   EXPECT_EQ(queue->count, 2u);
   EXPECT_EQ(queue->head, r[0]);
   EXPECT_EQ(queue->tail, r[2]);
   EXPECT_EQ(r[0]->links.queueNext, r[2]);
   EXPECT_EQ(r[2]->links.queuePrev, r[0]);
   EXPECT_FALSE(r[1]->links.queued);
   EXPECT_EQ(r[1]->state, SKIFF_STATE_DONE);
   EXPECT_FALSE(Skiff_SendRequest(r[1], done, nullptr)); // cancelled for good

   // Freeing a queued request also unlinks it, so r[0] becomes both head and tail.
   Skiff_FreeRequest(r[2]); // the tail
   EXPECT_EQ(queue->count, 1u);
   EXPECT_EQ(queue->tail, r[0]);
   EXPECT_EQ(queue->head, r[0]);
   EXPECT_EQ(r[0]->links.queueNext, nullptr);
   Skiff_FreeRequest(r[1]);
   loop.RunOnce(10);
   EXPECT_TRUE(r[0]->links.queued); // cap 0: never starts
   // Shutdown frees the queued request.
}

// Every request sent is freed by the shutdown, also one cancelled while it
// waited in the queue (it is in neither the table nor the queue then).
// Each holds the jar it was created with until it is freed.
TEST_F(HostCalls, ShutdownFreesRequestsCancelledInTheQueue)
{
   Skiff_Shutdown();
   ASSERT_TRUE(Skiff_InitEx(TestLoop::Register, TestLoop::Remove, 0));
   auto done = [](SkiffRequest *, SkiffResponse *r, void *) { Skiff_FreeResponse(r); };
   SkiffCookieJar *jar = Skiff_CreateCookieJar();
   SkiffRequest *r[2];
   for (auto &request : r) {
      request = Skiff_CreateRequest("http://127.0.0.1:9/", SKIFF_METHOD_GET, jar, nullptr, "");
      ASSERT_TRUE(Skiff_SendRequest(request, done, nullptr));
   }
   Skiff_CancelRequest(r[1]);
   // The cancelled request still counts as a user of the jar: cancelling takes it off the queue
   // but does not release what it holds.
   EXPECT_EQ(jar->users, 2u);
   // The jar is read after this shutdown, so it has to outlive the library state and is freed
   // last.
   Skiff_Shutdown();
   EXPECT_EQ(jar->users, 0u) << "a request sent and cancelled in the queue was not freed";
   Skiff_FreeCookieJar(jar);
}

TEST_F(HostCalls, RefusedSends)
{
   auto done = [](SkiffRequest *, SkiffResponse *r, void *) { Skiff_FreeResponse(r); };
   SkiffRequest *r =
      Skiff_CreateRequest("http://127.0.0.1:9/", SKIFF_METHOD_GET, nullptr, nullptr, "");
   EXPECT_FALSE(Skiff_SendRequest(nullptr, done, nullptr));
   EXPECT_FALSE(Skiff_SendRequest(r, nullptr, nullptr));
   EXPECT_FALSE(Skiff_SendRequestEx(r, 0, nullptr, nullptr, nullptr, nullptr));
   // A refused send leaves the request as it was, with no state change, no stored procedure and no
   // host call. The caller still owns it and has to free it.
   EXPECT_EQ(r->state, SKIFF_STATE_IDLE);
   EXPECT_EQ(r->options.onSentProc, nullptr);
   EXPECT_EQ(loop.calls.size(), 0u);
   Skiff_FreeRequest(r);
}

TEST_F(HostCalls, InactivityCheckArmedOncePerStartAndWithdrawnOnCancel)
{
   auto done = [](SkiffRequest *, SkiffResponse *r, void *) { Skiff_FreeResponse(r); };
   SkiffRequest *plain =
      Skiff_CreateRequest("http://127.0.0.1:9/", SKIFF_METHOD_GET, nullptr, nullptr, "");
   // No inactivity limit is set on this request, so its start registers no periodic check.
   ASSERT_TRUE(Skiff_SendRequest(plain, done, nullptr));
   EXPECT_FALSE(
      loop.IsRegistered(SKIFF_POLL_PERIODIC, SkiffCheckInactivity, plain, SKIFF_POLL_TIMER));

   SkiffRequest *r =
      Skiff_CreateRequest("http://127.0.0.1:9/", SKIFF_METHOD_GET, nullptr, nullptr, "");
   Skiff_SetInactivityTimeout(r, SKIFF_STATE_RECEIVING, 30);
   ASSERT_TRUE(Skiff_SendRequest(r, done, nullptr));
   // The check runs every 2000000 microseconds, or 2 seconds, and has the request itself as its
   // data.
   EXPECT_EQ(loop.InfoOf(SKIFF_POLL_PERIODIC, SkiffCheckInactivity, r, SKIFF_POLL_TIMER), 2000000);
   Skiff_SetInactivityTimeout(r, SKIFF_STATE_RECEIVING, 1); // sent: ignored
   EXPECT_EQ(r->options.inactivityTimeout[2], 30u);
   Skiff_CancelRequest(r);
   // The registration holds a pointer to the request, so it has to be gone before the request is
   // freed.
   EXPECT_FALSE(loop.IsRegistered(SKIFF_POLL_PERIODIC, SkiffCheckInactivity, r, SKIFF_POLL_TIMER));
   EXPECT_EQ(r->options.inactivityTimeout[2], 30u); // the caller's setting stays
   SkiffRequestState state;
   Skiff_GetState(r, &state);
   EXPECT_EQ(state, SKIFF_STATE_DONE);
   Skiff_CancelRequest(r); // twice: nothing visible changes
   Skiff_FreeRequest(r);
   Skiff_FreeRequest(plain);
}

// A host that refuses the inactivity check ends only that request: a
// direct send says false with a log line, a start from the queue completes
// with SKIFF_ERROR_HOST_REFUSED; the library goes on.
TEST_F(HostCalls, RefusedInactivityRegistrationEndsOnlyItsRequest)
{
   LogCapture log;
   // Shared by the direct and the queued send. The final count of 1 therefore also shows that the
   // refused direct send never ran its callback.
   struct Seen {
      int calls = 0;
      SkiffErrorCode code = 0;
   } seen;
   auto done = [](SkiffRequest *, SkiffResponse *r, void *data) {
      auto *s = static_cast<Seen *>(data);
      s->calls++;
      s->code = r->errorCode;
      Skiff_FreeResponse(r);
   };
   // Makes the test loop refuse periodic registrations, which is how the inactivity check is
   // registered.
   loop.periodicStatus = 1;
   SkiffRequest *direct =
      Skiff_CreateRequest("http://127.0.0.1:9/", SKIFF_METHOD_GET, nullptr, nullptr, "");
   Skiff_SetInactivityTimeout(direct, SKIFF_STATE_SENDING, 1);
   EXPECT_FALSE(Skiff_SendRequest(direct, done, &seen));
   EXPECT_TRUE(log.Contains("Skiff: The host refused the inactivity check of request"));
   // The failed start is undone completely: the request is idle again and out of the request set,
   // which is what lets it be sent again at the end.
   EXPECT_EQ(direct->state, SKIFF_STATE_IDLE);
   EXPECT_FALSE(SkiffPointerSetContains(libraryState->requests, direct));

   // With room for one, the first request takes the slot and the second has to queue. The first
   // has no inactivity limit, so the refusing host does not affect it.
   libraryState->maxOutstandingRequests = 1;
   SkiffRequest *first =
      Skiff_CreateRequest("http://127.0.0.1:9/", SKIFF_METHOD_GET, nullptr, nullptr, "");
   SkiffRequest *queued =
      Skiff_CreateRequest("http://127.0.0.1:9/", SKIFF_METHOD_GET, nullptr, nullptr, "");
   Skiff_SetInactivityTimeout(queued, SKIFF_STATE_SENDING, 1);
   ASSERT_TRUE(Skiff_SendRequest(first, done, nullptr));
   ASSERT_TRUE(Skiff_SendRequest(queued, done, &seen));
   EXPECT_TRUE(queued->links.queued);
   Skiff_FreeRequest(first); // room: the queued request starts at the next pass
   // The send of the queued request already returned true, so the refusal can only reach the
   // caller through the completion callback.
   ASSERT_TRUE(loop.RunUntil([&] { return seen.calls > 0; }, 5000));
   EXPECT_EQ(seen.calls, 1);
   EXPECT_EQ(seen.code, SKIFF_ERROR_HOST_REFUSED);
   Skiff_FreeRequest(queued);

   loop.periodicStatus = 0;
   EXPECT_TRUE(Skiff_SendRequest(direct, done, nullptr)); // the same request, sent again
   Skiff_FreeRequest(direct);
}

// Walks through init and shutdown repeatedly, checking what each leaves in the library's globals.
// Init takes effect only with both host procedures and no running instance; otherwise it returns
// false and changes nothing. The trace switch and libcurl's global state live outside
// libraryState, so they can outlast a shutdown.
TEST(Lifecycle, InitShutdownCyclesAndTraceSwitch)
{
   TestLoop loop;
   EXPECT_FALSE(Skiff_IsInited());
   Skiff_Shutdown(); // nothing to do
   // Keeps a value inherited from the environment from switching tracing on in the first cycle.
   unsetenv("NORVALE_SKIFF_TRACE");
   {
      // Without both host procedures nothing could run or be withdrawn.
      LogCapture log;
      EXPECT_FALSE(Skiff_Init(nullptr, nullptr));
      EXPECT_FALSE(Skiff_Init(TestLoop::Register, nullptr));
      EXPECT_FALSE(Skiff_InitEx(nullptr, TestLoop::Remove, 4));
      EXPECT_FALSE(Skiff_IsInited());
      EXPECT_EQ(log.Count("The host's register and remove procedures are both needed"), 3u);
   }
   ASSERT_TRUE(Skiff_Init(TestLoop::Register, TestLoop::Remove));
   EXPECT_TRUE(Skiff_IsInited());
   // Without an explicit cap the limit is the largest 32-bit value, in effect no limit.
   EXPECT_EQ(libraryState->maxOutstandingRequests, 0xFFFFFFFFu);
   EXPECT_FALSE(traceEnabled);
   SkiffLibraryState *first = libraryState;
   EXPECT_FALSE(Skiff_InitEx(TestLoop::Register, TestLoop::Remove, 3)); // already initialised
   // The refused init keeps both the existing state object and its cap; the 3 is ignored.
   EXPECT_EQ(libraryState, first);
   EXPECT_EQ(libraryState->maxOutstandingRequests, 0xFFFFFFFFu);
   Skiff_Shutdown();
   EXPECT_FALSE(Skiff_IsInited());
   EXPECT_FALSE(curlGlobalInitDone); // the library owned it and cleaned it up

   setenv("NORVALE_SKIFF_TRACE", "0", 1);
   ASSERT_TRUE(Skiff_InitEx(TestLoop::Register, TestLoop::Remove, 2));
   EXPECT_FALSE(traceEnabled);
   EXPECT_EQ(libraryState->maxOutstandingRequests, 2u);
   Skiff_Shutdown();

   setenv("NORVALE_SKIFF_TRACE", "", 1);
   ASSERT_TRUE(Skiff_Init(TestLoop::Register, TestLoop::Remove));
   EXPECT_TRUE(traceEnabled);
   Skiff_Shutdown();
   // This value left tracing off two cycles earlier, but init only ever turns the switch on and
   // shutdown does not reset it.
   setenv("NORVALE_SKIFF_TRACE", "0", 1);
   ASSERT_TRUE(Skiff_Init(TestLoop::Register, TestLoop::Remove));
   EXPECT_TRUE(traceEnabled); // never cleared
   Skiff_Shutdown();
   unsetenv("NORVALE_SKIFF_TRACE");
   // Reset by hand, as no library call here clears it and later tests in the same process would
   // run with tracing on.
   traceEnabled = false;

   // The host owns libcurl's global state once it called Skiff_GlobalInit.
   ASSERT_TRUE(Skiff_GlobalInit());
   ASSERT_TRUE(Skiff_Init(TestLoop::Register, TestLoop::Remove));
   Skiff_Shutdown();
   // Shutdown leaves libcurl initialised here, unlike in the first cycle, because the host made
   // the global init call itself. Only Skiff_GlobalCleanup ends it.
   EXPECT_TRUE(curlGlobalInitDone);
   Skiff_GlobalCleanup();
   EXPECT_FALSE(curlGlobalInitDone);
   // The record that the host called the global init survives the cleanup.
   EXPECT_TRUE(globalInitCalled);
   EXPECT_EQ(loop.RegistrationCount(), 0u);
}

} // namespace
