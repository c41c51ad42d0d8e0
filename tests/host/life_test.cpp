// A request's life as the host sees it: what the library registers and
// removes while requests in a bandwidth group run, when the host refuses
// an inactivity check, and when it refuses every registration for a
// while at the end of a transfer.  The library never removes what it
// knows is not registered, keeps the caller's settings whatever the host
// refused, and completes every request sent exactly once.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "core/internal.h"
#include "host_fixture.h"
#include "log_capture.h"
#include "nginx_server.h"
#include "test_loop.h"

namespace {

using skiff_test::HostCall;
using skiff_test::Nginx;
using skiff_test::NginxConfig;
using skiff_test::NowUs;
using skiff_test::TestLoop;

struct Completions {
   uint32_t delivered = 0, failures = 0;
   SkiffErrorCode lastError = SKIFF_ERROR_NONE;
};

void SKIFF_CALL CountCompletion(SkiffRequest *request, SkiffResponse *response, void *data)
{
   Completions *c = static_cast<Completions *>(data);
   c->lastError = response->errorCode;
   if (response->errorCode != SKIFF_ERROR_NONE || response->responseCode != 200 ||
       std::string(response->content) != "twelve bytes") {
      c->failures++;
   }
   c->delivered++;
   Skiff_FreeResponse(response);
   Skiff_FreeRequest(request);
}

class Life : public skiff_test::HostFixture {
protected:
   static void SetUpTestSuite()
   {
      // The ready-made locations give the stalled body.
      server = std::make_unique<Nginx>(
         NginxConfig().file("small.txt", "twelve bytes").standardLocations());
   }
   static void TearDownTestSuite() { server.reset(); }

   // Removals of a registration that the recorded calls show is not
   // there, per callback and client data: one-shot timers that fired are
   // gone too, which the loop's own count of removals of nothing covers.
   static std::map<std::tuple<SkiffPollCallback, void *, uint32_t>, int>
   UnmatchedRemovals(const std::vector<HostCall> &calls)
   {
      std::map<std::tuple<SkiffPollCallback, void *, uint32_t>, int> balance, unmatched;
      for (const HostCall &call : calls) {
         auto key = std::make_tuple(call.callback, call.clientData, call.flags);
         if (call.isRegister) {
            balance[key] = 1;
         } else if (balance[key] == 0) {
            unmatched[key]++;
         } else {
            balance[key] = 0;
         }
      }
      return unmatched;
   }

   static inline std::unique_ptr<Nginx> server;
};

// Members of a group leave it when their transfer ends; a member never held
// has no resume timer to withdraw, and a held one's fired with its resume.
TEST_F(Life, GroupMembersRemoveNoResumeTimerTheyNeverRegistered)
{
   const std::string url = server->url("/small.txt");
   struct Case {
      const char *name;
      uint64_t downloadLimit; // bytes per second; 0: none
   };
   for (const Case &test : {Case{"no limit", 0}, Case{"throttled", 2000}}) {
      SCOPED_TRACE(test.name);
      loop.ClearCalls();
      const uint64_t absentBefore = loop.absentRemovals;
      SkiffBandwidthGroup *group = Skiff_CreateBandwidthGroup(0, test.downloadLimit);
      Completions c;
      const uint32_t total = 20;
      for (uint32_t i = 0; i < total; i++) {
         SkiffRequest *request =
            Skiff_CreateRequest(url.c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
         ASSERT_NE(request, nullptr);
         ASSERT_TRUE(Skiff_AddRequestToBandwidthGroup(group, request));
         ASSERT_TRUE(Skiff_SendRequest(request, CountCompletion, &c));
      }
      EXPECT_TRUE(loop.RunUntil([&] { return c.delivered == total; }, 20000))
         << c.delivered << " of " << total;
      EXPECT_EQ(c.failures, 0u);
      size_t resumes = 0;
      for (const HostCall &call : loop.calls) {
         resumes += call.isRegister && call.callback == SkiffResumeCallback;
      }
      if (test.downloadLimit != 0) {
         EXPECT_GT(resumes, 0u) << "the throttle never held a member";
      }
      EXPECT_EQ(loop.absentRemovals - absentBefore, 0u);
      for (const auto &entry : UnmatchedRemovals(loop.calls)) {
         ADD_FAILURE() << "removed " << entry.second << " time(s) without a registration: "
                       << "callback " << reinterpret_cast<void *>(std::get<0>(entry.first))
                       << ", data " << std::get<1>(entry.first);
      }
      Skiff_DeleteBandwidthGroup(group);
   }
}

// The host refuses the inactivity check: the start fails and removes
// nothing; the caller's limit stays, so the request sent again once the
// host accepts goes out with its check.
TEST_F(Life, RefusedInactivityCheckKeepsTheLimitForTheNextSend)
{
   const std::string url = server->url("/small.txt");
   SkiffRequest *request = Skiff_CreateRequest(url.c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
   ASSERT_NE(request, nullptr);
   Skiff_SetInactivityTimeout(request, SKIFF_STATE_RECEIVING, 7);
   Completions c;
   loop.periodicStatus = -1;
   EXPECT_FALSE(Skiff_SendRequest(request, CountCompletion, &c));
   EXPECT_EQ(loop.absentRemovals, 0u) << "removed an inactivity check never registered";
   SkiffRequestState state = SKIFF_STATE_DONE;
   ASSERT_TRUE(Skiff_GetState(request, &state));
   EXPECT_EQ(state, SKIFF_STATE_IDLE);

   loop.periodicStatus = 0;
   ASSERT_TRUE(Skiff_SendRequest(request, CountCompletion, &c));
   EXPECT_TRUE(
      loop.IsRegistered(SKIFF_POLL_PERIODIC, SkiffCheckInactivity, request, SKIFF_POLL_TIMER))
      << "the request went out without its inactivity check";
   EXPECT_EQ(loop.InfoOf(SKIFF_POLL_PERIODIC, SkiffCheckInactivity, request, SKIFF_POLL_TIMER),
             SKIFF_INACTIVITY_CHECK_PERIOD);
   EXPECT_TRUE(loop.RunUntil([&] { return c.delivered == 1; }, 10000));
   EXPECT_EQ(c.failures, 0u);
   EXPECT_EQ(loop.absentRemovals, 0u);
}

// A host that refuses every registration for a while, from the first body
// byte of the only request: the completion still comes, once, although no
// other request makes the library act afterwards.  The end comes from a
// driver pass (the body's end) or from the inactivity check (a stalled
// body, refused until its completion).
class RefusingHost : public Life {
protected:
   void SetUp() override
   {
      Life::SetUp();
      Skiff_Shutdown();
      refusingHost = this;
      ASSERT_TRUE(Skiff_Init(Register, TestLoop::Remove));
      loop.ClearCalls();
   }
   void TearDown() override
   {
      Life::TearDown();
      refusingHost = nullptr;
   }

   static int32_t SKIFF_CALL Register(uint32_t classSet, uint32_t flags, SkiffPollCallback cb,
                                      void *clientData, uint32_t kind, int64_t info, void *lock)
   {
      RefusingHost *self = refusingHost;
      if (self != nullptr && self->refuseFrom != 0 && self->calls == 0 &&
          NowUs() < self->refuseFrom + self->refuseUs) {
         self->refusals++;
         return -1;
      }
      return TestLoop::Register(classSet, flags, cb, clientData, kind, info, lock);
   }

   static bool SKIFF_CALL FirstByte(SkiffRequest *, uint32_t, const void *, uint64_t, uint64_t,
                                    uint64_t, void *clientData)
   {
      RefusingHost *self = static_cast<RefusingHost *>(clientData);
      if (self->refuseFrom == 0) {
         self->refuseFrom = NowUs();
      }
      return true;
   }

   static void SKIFF_CALL Done(SkiffRequest *request, SkiffResponse *response, void *data)
   {
      RefusingHost *self = static_cast<RefusingHost *>(data);
      self->calls++;
      self->code = response->errorCode;
      Skiff_FreeResponse(response);
      Skiff_FreeRequest(request);
   }

   static inline RefusingHost *refusingHost = nullptr;
   uint64_t refuseFrom = 0, refuseUs = 0;
   uint32_t refusals = 0, calls = 0;
   SkiffErrorCode code = SKIFF_ERROR_NONE;
};

TEST_F(RefusingHost, CompletionComesOnceAfterEveryRegistrationWasRefusedForAWhile)
{
   Skiff_Shutdown();
   struct Case {
      const char *name, *path;
      uint32_t receiveLimit; // seconds; 0: none
      uint64_t refuseUs;     // from the first body byte; refused until the completion at most
      SkiffErrorCode code;
   };
   for (const Case &test :
        {Case{"ended by libcurl", "/small.txt", 0, 300000, SKIFF_ERROR_NONE},
         Case{"timed out", "/stall/body", 1, 60000000, SKIFF_ERROR_INACTIVITY_TIMEOUT}}) {
      SCOPED_TRACE(test.name);
      ASSERT_TRUE(Skiff_Init(Register, TestLoop::Remove));
      refuseFrom = 0;
      refuseUs = test.refuseUs;
      refusals = calls = 0;
      const std::string url = server->url(test.path);
      SkiffRequest *request =
         Skiff_CreateRequest(url.c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
      ASSERT_NE(request, nullptr);
      if (test.receiveLimit != 0) {
         Skiff_SetInactivityTimeout(request, SKIFF_STATE_RECEIVING, test.receiveLimit);
      }
      ASSERT_TRUE(Skiff_SendRequestEx(request, 0, nullptr, FirstByte, Done, this));
      EXPECT_TRUE(loop.RunUntil([&] { return calls > 0; }, 10000))
         << "no completion; " << refusals << " registrations refused, " << loop.RegistrationCount()
         << " held by the host";
      EXPECT_GT(refusals, 0u) << "the host refused nothing: the case was not reached";
      // Nothing else of the request's may come: the loop runs on a while.
      loop.RunUntil([] { return false; }, 100);
      EXPECT_EQ(calls, 1u);
      EXPECT_EQ(code, test.code);
      EXPECT_EQ(loop.absentRemovals, 0u);
      Skiff_Shutdown();
      EXPECT_EQ(loop.RegistrationCount(), 0u);
   }
   ASSERT_TRUE(Skiff_Init(Register, TestLoop::Remove)); // for the fixture's end
}

// An edge taken from a phase it does not leave: a debug build stops
// there; a release build logs it and leaves the request as it was, so a
// request never sent is neither delivered nor ended.
TEST(PhaseEdges, AnEdgeFromAPhaseItDoesNotLeaveChangesNothing)
{
   skiff_test::LogCapture log;
   SkiffRequest *request =
      Skiff_CreateRequest("http://127.0.0.1:9/", SKIFF_METHOD_GET, nullptr, nullptr, "");
   ASSERT_NE(request, nullptr);
   EXPECT_DEBUG_DEATH(SkiffLifeDeliver(request), "");
   EXPECT_DEBUG_DEATH(SkiffEndTransfer(request, SKIFF_END_FINISHED, SKIFF_ERROR_GENERIC), "");
#ifdef NDEBUG
   EXPECT_TRUE(log.Contains("is created: a delivery does not apply"));
   EXPECT_TRUE(log.Contains("is created: the end of its transfer does not apply"));
#endif
   EXPECT_EQ(request->phase, SKIFF_PHASE_CREATED);
   EXPECT_EQ(request->state, SKIFF_STATE_IDLE);
   EXPECT_EQ(request->result.localError, 0u);
   EXPECT_FALSE(request->links.deliveryPending);
   Skiff_FreeRequest(request);
}

} // namespace
