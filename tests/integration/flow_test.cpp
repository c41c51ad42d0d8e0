// Inactivity limits, pause/resume/kick, bandwidth groups and throttling,
// measured on real transfers over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/internal.h"
#include "fixtures.h"
#include "log_capture.h"
#include "transfer_meter.h"
#include "uv_host.h"

namespace {

using namespace skiff_test;
using Clock = std::chrono::steady_clock;

// One nginx serves every test of the suite. It is started once before the first test and deleted
// after the last, so a test must not change its state in a way that a later test could notice.
class Flow : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      // The extra argument 5 of mid.bin has to match the one given to patternBytes where a test
      // compares the body byte by byte. The sleep of 20 seconds in /partial has to outlast the
      // inactivity limits of 2 seconds and the 5 second pause, or the answer would end normally
      // before the time-out under test.
      nginx =
         new Nginx(NginxConfig()
                      .echoModule()
                      .patternFile("big.bin", 64 << 20)
                      .patternFile("mid.bin", 2 << 20, 5)
                      .patternFile("held.bin", 16 << 20, 7)
                      .location("location /slow/ { limit_rate 64k; alias {{docroot}}/; }")
                      .location("location = /partial { echo partial; echo_flush; echo_sleep 20; }")
                      .location("location = /sink { client_max_body_size 0; "
                                "client_body_buffer_size 64k; echo_read_request_body; "
                                "echo ok; }"));
   }
   static void TearDownTestSuite() { delete nginx; }
   static Nginx *nginx;
};

Nginx *Flow::nginx = nullptr;

// Count what every member of a run has received or sent, into its Meter.
bool SKIFF_CALL CountReceived(SkiffRequest *, uint32_t size, const void *, uint64_t, uint64_t,
                              uint64_t, void *clientData)
{
   // The size is that of the piece just passed, so it is added up; one counter is enough for all
   // members of a run.
   static_cast<Meter *>(static_cast<Completion *>(clientData)->user)->received += size;
   return true;
}

// Unlike the receive side, this takes the running total of the request, so the entry for that
// request is overwritten rather than added to. Adding would count earlier bytes again at each
// report.
bool SKIFF_CALL CountSent(SkiffRequest *r, uint32_t, const void *, uint64_t, uint64_t transferred,
                          uint64_t, void *clientData)
{
   static_cast<Meter *>(static_cast<Completion *>(clientData)->user)->sent[r] = transferred;
   return true;
}

// Runs a set of transfers in one group and owns their requests and completions. The completions
// hold the address of the meter, so an object of this type must stay where it was built. The
// destructor body frees the requests before the completions and the meter go away, which keeps the
// pointers held by running transfers valid.
struct Members {
   Clock::time_point started = Clock::now();
   std::vector<SkiffRequest *> requests;
   // Held by pointer because the address of each completion is handed to the library as client
   // data; it must not move when the vector grows.
   std::vector<std::unique_ptr<Completion>> completions;
   Meter meter;
   ~Members()
   {
      for (SkiffRequest *r : requests) Skiff_FreeRequest(r);
   }
   SkiffRequest *Download(const std::string &url, SkiffBandwidthGroup *group)
   {
      SkiffRequest *r = Skiff_CreateRequest(url.c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
      // Joining before the send puts the transfer under the limit from its first byte.
      Skiff_AddRequestToBandwidthGroup(group, r);
      completions.push_back(std::make_unique<Completion>());
      completions.back()->user = &meter;
      EXPECT_TRUE(Skiff_SendRequestEx(r, SKIFF_SEND_NO_RECV_BUFFER, nullptr, CountReceived,
                                      Complete, completions.back().get()));
      requests.push_back(r);
      return r;
   }
   // The body source stays with the caller, who frees it only after this object is gone, since a
   // running upload still reads from it.
   SkiffRequest *Upload(const std::string &url, SkiffSource *body, SkiffBandwidthGroup *group)
   {
      SkiffRequest *r = Skiff_CreateRequestEx(url.c_str(), SKIFF_METHOD_PUT, 0, nullptr, nullptr,
                                              body, nullptr, nullptr);
      Skiff_AddRequestToBandwidthGroup(group, r);
      completions.push_back(std::make_unique<Completion>());
      completions.back()->user = &meter;
      EXPECT_TRUE(
         Skiff_SendRequestEx(r, 0, CountSent, nullptr, Complete, completions.back().get()));
      requests.push_back(r);
      return r;
   }
};

// The combined rate since the members started.
double ReceivedSinceStart(UvHost &host, Members &run, double seconds)
{
   // The loop is run for the nominal time, but the division uses the time measured since
   // construction, so a loop that overruns does not inflate the rate. Connection setup is part of
   // that time.
   host.RunFor(static_cast<int>(seconds * 1000));
   return static_cast<double>(run.meter.received) / Seconds(run.started);
}

double SentSinceStart(UvHost &host, Members &run, double seconds)
{
   host.RunFor(static_cast<int>(seconds * 1000));
   return static_cast<double>(run.meter.Sent()) / Seconds(run.started);
}

// The combined rate over a window, for a group already in its steady state.
double ReceivedInWindow(UvHost &host, Members &run, int settleMs, double seconds)
{
   // The bytes of the settling time are left out by taking the counter and the clock only
   // afterwards. A change of limit can thus be measured without the traffic that came before it.
   host.RunFor(settleMs);
   uint64_t start = run.meter.received;
   auto t0 = Clock::now();
   host.RunFor(static_cast<int>(seconds * 1000));
   return static_cast<double>(run.meter.received - start) / Seconds(t0);
}

const uint64_t kLimit = 2u << 20; // bytes per second

TEST_F(Flow, AGroupHoldsItsMembersToTheDownloadLimit)
{
   // At 2 MiB/s, five seconds move about 10 MiB in all, far less than one 64 MiB body, so no
   // member finishes and the rate is that of a group of constant size. The accepted range is 1.5
   // to 2.5 MiB/s whatever the number of members.
   for (int members : {1, 2, 4}) {
      SCOPED_TRACE(members);
      UvHost host;
      SkiffBandwidthGroup *group = Skiff_CreateBandwidthGroup(0, kLimit);
      {
         // The inner scope frees the members before the group is deleted, so the deletion meets a
         // group without running transfers.
         Members run;
         for (int i = 0; i < members; i++) {
            run.Download(nginx->url("/big.bin"), group);
         }
         double rate = ReceivedSinceStart(host, run, 5.0);
         EXPECT_NEAR(rate, kLimit, 0.25 * kLimit);
      }
      Skiff_DeleteBandwidthGroup(group);
   }
}

TEST_F(Flow, FastMembersTakeWhatASlowMemberLeaves)
{
   UvHost host;
   SkiffBandwidthGroup *group = Skiff_CreateBandwidthGroup(0, kLimit);
   {
      Members run;
      run.Download(nginx->url("/slow/big.bin"), group); // held at 64 KiB/s by the server
      // An even split among four members would give each 512 KiB/s. The slow one can use only 64
      // KiB/s of that, which leaves about 448 KiB/s for these three to take up.
      for (int i = 0; i < 3; i++) {
         run.Download(nginx->url("/big.bin"), group);
      }
      double rate = ReceivedSinceStart(host, run, 6.0);
      EXPECT_NEAR(rate, kLimit, 0.25 * kLimit);
   }
   Skiff_DeleteBandwidthGroup(group);
}

TEST_F(Flow, AnUploadGroupHoldsPutBodies)
{
   UvHost host;
   std::string body = patternBytes(32 << 20);
   SkiffSource *sources[2];
   SkiffBandwidthGroup *group = Skiff_CreateBandwidthGroup(kLimit, 0);
   {
      Members run;
      for (auto &source : sources) {
         // Both sources are made from the same string, which has to outlive them. With 32 MiB each
         // and about 10 MiB sent in all, neither upload ends during the measurement.
         source = Skiff_AllocMemorySource(body.data(), body.size(), nullptr);
         run.Upload(nginx->url("/sink"), source, group);
      }
      double rate = SentSinceStart(host, run, 5.0);
      EXPECT_NEAR(rate, kLimit, 0.25 * kLimit);
   }
   // The sources go only after the scope above has freed the requests that read from them.
   for (auto &source : sources) Skiff_FreeSource(source);
   Skiff_DeleteBandwidthGroup(group);
}

TEST_F(Flow, ChangingOrDeletingAGroupTakesEffectAtOnce)
{
   UvHost host;
   SkiffBandwidthGroup *group = Skiff_CreateBandwidthGroup(0, kLimit);
   // No inner scope here: the group is deleted while these members are still running, which is the
   // case under test.
   Members run;
   run.Download(nginx->url("/big.bin"), group);
   run.Download(nginx->url("/big.bin"), group);
   double before = ReceivedSinceStart(host, run, 5.0);
   EXPECT_NEAR(before, kLimit, 0.25 * kLimit);
   Skiff_ChangeBandwidthGroup(group, 0, 2 * kLimit);
   // Half a second lets the group settle at the new limit. Up to the end of the window roughly 24
   // MiB of the 128 MiB have been received, so both members are still busy.
   double after = ReceivedInWindow(host, run, 500, 3.0);
   EXPECT_NEAR(after, 2 * kLimit, 0.25 * 2 * kLimit);
   // Deleting the group sets the members free, held ones included: the
   // 64 MiB bodies would need half a minute at the limit.
   Skiff_DeleteBandwidthGroup(group);
   // The loop has not run since the deletion, so the cleared pointer and the lifted hold must be
   // the work of the delete call itself.
   for (SkiffRequest *r : run.requests) {
      EXPECT_EQ(r->options.bandwidthGroup, nullptr);
      EXPECT_FALSE(r->transfer.throttleHeld);
   }
   EXPECT_TRUE(
      host.RunUntil([&] { return run.completions[0]->calls && run.completions[1]->calls; }, 3000));
   // The exact sum shows that neither the change of limit nor the release lost or repeated any
   // data.
   EXPECT_EQ(run.meter.received, 2u * (64u << 20));
}

TEST_F(Flow, ExtremeLimitsAndGroupsEmptiedWhileHeld)
{
   UvHost host;
   // 2^64-1 and 0 throttle nobody; 1 with two members neither (the share
   // is 0) until one member is left alone with it.
   for (uint64_t limit : {UINT64_MAX, UINT64_C(0)}) {
      SCOPED_TRACE(limit);
      SkiffBandwidthGroup *group = Skiff_CreateBandwidthGroup(limit, limit);
      Members run;
      run.Download(nginx->url("/mid.bin"), group);
      run.Download(nginx->url("/mid.bin"), group);
      ASSERT_TRUE(
         host.RunUntil([&] { return run.completions[0]->calls && run.completions[1]->calls; }));
      EXPECT_EQ(run.meter.received, 2u * (2u << 20));
      EXPECT_EQ(group->members, nullptr); // finished members leave
      Skiff_DeleteBandwidthGroup(group);
   }
   // The held members below download a body large enough to be held long
   // before its end.
   {
      SkiffBandwidthGroup *one = Skiff_CreateBandwidthGroup(0, 1);
      Members run;
      SkiffRequest *alone = run.Download(nginx->url("/held.bin"), one);
      ASSERT_TRUE(host.RunUntil([&] { return alone->transfer.throttleHeld; }));
      // One byte a second: held for the window's worth of seconds.
      host.RunFor(300);
      // Were the single byte per second rounded down to no limit, as it is for two members, the
      // body could have finished by now.
      EXPECT_EQ(run.completions[0]->calls, 0);
      Skiff_DeleteBandwidthGroup(one);
      EXPECT_TRUE(host.RunUntil([&] { return run.completions[0]->calls > 0; }, 10000));
      EXPECT_EQ(run.meter.received, 16u << 20);
   }

   // A member held by the throttle goes on when the caller takes it out.
   SkiffBandwidthGroup *group = Skiff_CreateBandwidthGroup(0, 64 << 10);
   Members run;
   SkiffRequest *held = run.Download(nginx->url("/held.bin"), group);
   ASSERT_TRUE(host.RunUntil([&] { return held->transfer.throttleHeld; }));
   // The group itself stays alive and is used again for the next request.
   Skiff_RemoveRequestFromBandwidthGroup(group, held);
   EXPECT_TRUE(host.RunUntil([&] { return run.completions[0]->calls > 0; }, 10000));
   EXPECT_EQ(run.completions[0]->errorCode, SKIFF_ERROR_NONE);

   // A request freed while its resume timer is pending leaves nothing behind.
   SkiffRequest *doomed =
      Skiff_CreateRequest(nginx->url("/held.bin").c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
   Skiff_AddRequestToBandwidthGroup(group, doomed);
   Completion never;
   ASSERT_TRUE(Skiff_SendRequest(doomed, Complete, &never));
   ASSERT_TRUE(host.RunUntil([&] { return doomed->transfer.throttleHeld; }));
   Skiff_FreeRequest(doomed);
   // Running on gives a timer left behind the chance to fire on the freed request. The completion
   // must stay uncalled too: freeing a request does not report an end.
   host.RunFor(500);
   EXPECT_EQ(never.calls, 0);
   EXPECT_EQ(group->members, nullptr);
   Skiff_DeleteBandwidthGroup(group);
}

struct TimedOut {
   SkiffRequest *request = nullptr;
   Completion completion;
   Clock::time_point sent;
   // Seconds from the send to the completion; the negative start value means that the request has
   // not ended yet.
   double after = -1;
};

TEST_F(Flow, StalledRequestsTimeOutInTheirState)
{
   // Sending: the server reads the head and then nothing, so the body stalls.
   ScriptedServer deaf(Script().readHeaders().sleep(9000));
   // Waiting: the whole body is read, no answer comes.
   ScriptedServer mute(Script().readRequest().hold());
   // Much more than the socket buffers take in, so the send stalls once the server stops reading.
   std::string big = patternBytes(64 << 20);
   LogCapture log;
   UvHost host;
   struct Case {
      std::string url;
      SkiffMethod method;
      uint32_t state;
   } cases[] = {
      {deaf.url("/put"), SKIFF_METHOD_PUT, SKIFF_STATE_SENDING},
      {mute.url("/post"), SKIFF_METHOD_POST, SKIFF_STATE_WAITING},
      {nginx->url("/partial"), SKIFF_METHOD_GET, SKIFF_STATE_RECEIVING},
   };
   const uint32_t limit = 2;
   SkiffSource *bigSource = Skiff_AllocMemorySource(big.data(), big.size(), nullptr);
   // A plain array, so that the completions and the elements captured by the hooks keep their
   // addresses.
   TimedOut runs[3];
   for (int i = 0; i < 3; i++) {
      const Case &c = cases[i];
      runs[i].request =
         c.method == SKIFF_METHOD_PUT
            ? Skiff_CreateRequestEx(c.url.c_str(), c.method, 0, nullptr, nullptr, bigSource,
                                    nullptr, nullptr)
            : Skiff_CreateRequest(c.url.c_str(), c.method, nullptr, nullptr, "a small body");
      // Only the limit of the state under test: any other state would never time out.
      Skiff_SetInactivityTimeout(runs[i].request, c.state, limit);
      // The capture binds the array element itself. The hook runs after this loop has ended, when
      // a captured loop index would no longer exist.
      runs[i].completion.hook = [&run = runs[i]](SkiffRequest *, SkiffResponse *) {
         run.after = Seconds(run.sent);
      };
      runs[i].sent = Clock::now();
      ASSERT_TRUE(Skiff_SendRequest(runs[i].request, Complete, &runs[i].completion));
   }
   ASSERT_TRUE(
      host.RunUntil([&] { return runs[0].after >= 0 && runs[1].after >= 0 && runs[2].after >= 0; },
                    12000));
   for (int i = 0; i < 3; i++) {
      SCOPED_TRACE(cases[i].state);
      EXPECT_EQ(runs[i].completion.errorCode, SKIFF_ERROR_INACTIVITY_TIMEOUT);
      // The clock starts before the send, so the measured time cannot be shorter than the limit;
      // the hundredth allows for rounding. With the upper bound, the range is 1.99 to 5 seconds:
      // the limit of 2, one check period of 2 and one second to spare.
      EXPECT_GE(runs[i].after, limit - 0.01);
      EXPECT_LE(runs[i].after, limit + 2.0 + 1.0); // the check runs every two seconds
      char line[160];
      // The text stops before the elapsed time, which differs from run to run.
      snprintf(line, sizeof line, "Skiff: Request %p in state %u timed out after ",
               static_cast<void *>(runs[i].request), cases[i].state);
      EXPECT_TRUE(log.Contains(line)) << log.All();
      Skiff_FreeRequest(runs[i].request);
   }
   EXPECT_TRUE(log.Contains(" bytes. Cancelling request.\n"));
   Skiff_FreeSource(bigSource);
}

// Refuses the first offer and accepts the rest: the counter is compared before it is raised, so
// the calls return 0 > 0, then 1 > 0. The counter doubles as the number of offers.
bool SKIFF_CALL RefuseFirst(SkiffRequest *, uint32_t, const void *, uint64_t, uint64_t, uint64_t,
                            void *clientData)
{
   int *refusals = static_cast<int *>(static_cast<Completion *>(clientData)->user);
   return (*refusals)++ > 0;
}

TEST_F(Flow, ACallerPauseSuspendsTheCheckAndItsResumeCountsAsActivity)
{
   UvHost host;
   SkiffRequest *r =
      Skiff_CreateRequest(nginx->url("/partial").c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
   Skiff_SetInactivityTimeout(r, SKIFF_STATE_RECEIVING, 2);
   int offers = 0;
   Completion c;
   c.user = &offers;
   ASSERT_TRUE(Skiff_SendRequestEx(r, 0, nullptr, RefuseFirst, Complete, &c));
   ASSERT_TRUE(host.RunUntil([&] { return offers > 0; }));
   // Each starts as the opposite of the expected answer, so a call that wrote nothing would fail
   // the checks.
   bool recvPaused = false, sendPaused = true;
   EXPECT_TRUE(Skiff_IsPaused(r, &recvPaused, &sendPaused));
   EXPECT_TRUE(recvPaused);
   EXPECT_FALSE(sendPaused);
   host.RunFor(5000); // well past limit and period: paused, so no time-out
   EXPECT_EQ(c.calls, 0);
   // Taken before the resume. If the five paused seconds counted as inactivity, the next check
   // would end the request at once or within two seconds, instead of after a fresh limit.
   auto resumed = Clock::now();
   EXPECT_TRUE(Skiff_PauseRecvRequest(r, false));
   EXPECT_EQ(offers, 2); // the held data came again, inside the resume
   ASSERT_TRUE(host.RunUntil([&] { return c.calls > 0; }, 8000));
   EXPECT_EQ(c.errorCode, SKIFF_ERROR_INACTIVITY_TIMEOUT);
   EXPECT_GE(Seconds(resumed), 2.0 - 0.01);
   // The piece was offered twice but is kept once.
   EXPECT_EQ(c.content, "partial\n");
   Skiff_FreeRequest(r);
}

// Shared between the progress procedure, which sets the paused flag when it refuses, and the loop
// of the test, which clears it and resumes.
struct Refusing {
   uint64_t accepted = 0;
   int calls = 0;
   bool paused = false;
};

bool SKIFF_CALL RefuseEveryFifth(SkiffRequest *, uint32_t size, const void *, uint64_t, uint64_t,
                                 uint64_t, void *clientData)
{
   auto *state = static_cast<Refusing *>(static_cast<Completion *>(clientData)->user);
   // Counts offers, not distinct pieces. The piece refused as offer 5 comes again as offer 6 and
   // is accepted then, so the transfer always advances.
   if (++state->calls % 5 == 0) {
      state->paused = true;
      return false;
   }
   state->accepted += size;
   return true;
}

TEST_F(Flow, RefusedDataComeAgainAfterTheResumeAndTheBodyIsWhole)
{
   UvHost host;
   SkiffRequest *r =
      Skiff_CreateRequest(nginx->url("/mid.bin").c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
   Refusing refusing;
   Completion c;
   c.user = &refusing;
   // Leaves the response with the test, which has to free it after comparing the content.
   c.keepResponse = true;
   ASSERT_TRUE(Skiff_SendRequestEx(r, 0, nullptr, RefuseEveryFifth, Complete, &c));
   int resumes = 0;
   ASSERT_TRUE(host.RunUntil([&] {
      if (refusing.paused) {
         // Cleared before the resume because the data may be offered, and refused, inside that
         // call. Clearing it afterwards would wipe out the new refusal, and the transfer would
         // stay paused until the wait runs out.
         refusing.paused = false;
         bool recv = false;
         Skiff_IsPaused(r, &recv, nullptr);
         EXPECT_TRUE(recv);
         // Resume alternately by the pause call and by a kick.  Data held
         // by libcurl come again inside the call and may be refused again,
         // which a kick reports as false.
         if (resumes++ % 2 == 0) {
            EXPECT_TRUE(Skiff_PauseRecvRequest(r, false));
         } else {
            bool kicked = Skiff_KickRecvRequest(r);
            Skiff_IsPaused(r, &recv, nullptr);
            EXPECT_EQ(kicked, !recv);
         }
      }
      return c.calls > 0;
   }));
   // At least three resumes mean that both ways were used: pause call, kick, pause call.
   EXPECT_GT(resumes, 2);
   EXPECT_EQ(c.errorCode, SKIFF_ERROR_NONE);
   // Refused offers are not counted, so the sum is exact only if each refused piece came again
   // once and whole.
   EXPECT_EQ(refusing.accepted, 2u << 20);
   ASSERT_NE(c.response, nullptr);
   std::string expected = patternBytes(2 << 20, 5);
   EXPECT_EQ(memcmp(c.response->content, expected.data(), expected.size()), 0);
   Skiff_FreeResponse(c.response);
   Skiff_FreeRequest(r);
}

TEST_F(Flow, PauseCallsOnRequestsNotRunning)
{
   LogCapture log;
   UvHost host;
   SkiffRequest *r =
      Skiff_CreateRequest(nginx->url("/mid.bin").c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
   EXPECT_FALSE(Skiff_PauseRecvRequest(r, true)); // not started
   EXPECT_FALSE(Skiff_PauseSendRequest(r, false));
   // A pause call that fails must not count as activity.
   EXPECT_EQ(r->transfer.lastActivityTime, 0u);
   EXPECT_FALSE(Skiff_KickRecvRequest(r));
   EXPECT_TRUE(log.Contains("Skiff: Kicking request "));
   EXPECT_TRUE(log.Contains("Skiff: Skiff_KickRecvRequest: Failed to pause request "));
   EXPECT_FALSE(Skiff_PauseRecvRequest(nullptr, true));
   EXPECT_FALSE(Skiff_KickRecvRequest(nullptr));
   EXPECT_FALSE(Skiff_IsPaused(nullptr, nullptr, nullptr));
   // Either output may be null, and the query works on a request that has not started.
   EXPECT_TRUE(Skiff_IsPaused(r, nullptr, nullptr));

   // The same request is now run to its end, so the failed calls above must not have left it
   // paused.
   Completion c = RunOne(host, r, SKIFF_SEND_NO_RECV_BUFFER);
   EXPECT_EQ(c.content, ""); // nothing kept
   // Done: libcurl refuses, the mask is kept as it was.
   EXPECT_FALSE(Skiff_PauseSendRequest(r, true));
   // Starts as true, so the check also shows that the query wrote its answer.
   bool send = true;
   Skiff_IsPaused(r, nullptr, &send);
   EXPECT_FALSE(send);
   EXPECT_FALSE(Skiff_KickRecvRequest(r));
   Skiff_FreeRequest(r);
}

} // namespace
