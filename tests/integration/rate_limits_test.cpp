// Bandwidth limits from a transfer's first byte on, measured from what
// reaches the progress procedures, on the libuv adapter and on a plain
// poll(2) host; limits that steps of the wall clock do not disturb; and the
// end of the send side as the inactivity limits and the send progress
// procedure see it.
//
// Every bound here is one the design guarantees: no faster than the limit
// (with a tenth and one read of libcurl's buffer to spare), no time-out
// that the limits do not call for.  How fast this machine is does not
// enter: a slow or busy machine only makes the transfers slower, and the
// upper bounds on time are generous.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "core/internal.h"
#include "fixtures.h"
#include "log_capture.h"
#include "test_loop.h"
#include "transfer_meter.h"
#include "uv_host.h"

namespace {

using namespace skiff_test;
using Clock = std::chrono::steady_clock;

// The largest piece one data callback passes: libcurl's upload buffer
// (64 KiB) is larger than its download buffer (16 KiB).
const double kOneRead = 64 * 1024;

Nginx *server = nullptr;

class RateLimitEnvironment : public ::testing::Environment {
public:
   void SetUp() override
   {
      server = new Nginx(NginxConfig()
                            .echoModule()
                            .patternFile("two.bin", 2 << 20, 3)
                            .patternFile("small.bin", 192 << 10, 4)
                            .patternFile("eight.bin", 8 << 20, 5)
                            .location("location = /sink { client_max_body_size 0; "
                                      "client_body_buffer_size 64k; echo_read_request_body; "
                                      "echo ok; }"));
   }
   void TearDown() override
   {
      delete server;
      server = nullptr;
   }
};

const ::testing::Environment *const environment =
   ::testing::AddGlobalTestEnvironment(new RateLimitEnvironment);

// The library on either host: the shipped libuv adapter, or the poll(2)
// loop of the test tree.
enum class HostKind { Uv, Poll };

class Host {
public:
   explicit Host(HostKind kind)
   {
      if (kind == HostKind::Uv) {
         uv_ = std::make_unique<UvHost>();
      } else {
         poll_ = std::make_unique<TestLoop>();
         EXPECT_TRUE(Skiff_Init(TestLoop::Register, TestLoop::Remove));
      }
   }
   ~Host()
   {
      if (poll_) {
         Skiff_Shutdown();
         EXPECT_EQ(poll_->RegistrationCount(), 0u);
      }
   }
   bool RunUntil(const std::function<bool()> &done, int timeoutMs)
   {
      if (uv_) {
         return uv_->RunUntil(done, timeoutMs);
      }
      return poll_->RunUntil(done, timeoutMs);
   }

private:
   std::unique_ptr<UvHost> uv_;
   std::unique_ptr<TestLoop> poll_;
};

// The group's running total at every progress report, in seconds from the
// moment the members were sent.
struct Trace : Meter {
   Clock::time_point start;
   std::vector<std::pair<double, uint64_t>> points;
   uint64_t Total() const { return received + Sent(); }
   void Record() { points.emplace_back(Seconds(start), Total()); }
   uint64_t By(double seconds) const
   {
      uint64_t total = 0;
      for (const auto &point : points) {
         if (point.first <= seconds) total = point.second;
      }
      return total;
   }
};

bool SKIFF_CALL RecordReceived(SkiffRequest *, uint32_t size, const void *, uint64_t, uint64_t,
                               uint64_t, void *clientData)
{
   Trace *trace = static_cast<Trace *>(static_cast<Completion *>(clientData)->user);
   trace->received += size;
   trace->Record();
   return true;
}

bool SKIFF_CALL RecordSent(SkiffRequest *request, uint32_t, const void *, uint64_t,
                           uint64_t transferred, uint64_t, void *clientData)
{
   Trace *trace = static_cast<Trace *>(static_cast<Completion *>(clientData)->user);
   trace->sent[request] = transferred;
   trace->Record();
   return true;
}

struct LimitCase {
   const char *name;
   HostKind host;
   bool upload;
   int members;
   uint64_t bodyBytes; // of each member
   uint64_t limit;
   bool recvBuffer;
};

void PrintTo(const LimitCase &c, std::ostream *os)
{
   *os << c.name;
}

class GroupLimit : public ::testing::TestWithParam<LimitCase> {};

// One run of all members at once; returns the trace for the bounds.
void RunMembers(Host &host, const LimitCase &c, const std::string &body, Trace &trace)
{
   SkiffBandwidthGroup *group =
      c.upload ? Skiff_CreateBandwidthGroup(c.limit, 0) : Skiff_CreateBandwidthGroup(0, c.limit);
   std::vector<SkiffRequest *> requests;
   std::vector<SkiffSource *> sources;
   std::vector<std::unique_ptr<Completion>> completions;
   std::string path = c.bodyBytes == (2u << 20) ? "/two.bin" : "/small.bin";
   trace.start = Clock::now();
   for (int i = 0; i < c.members; i++) {
      SkiffRequest *r;
      if (c.upload) {
         sources.push_back(Skiff_AllocMemorySource(body.data(), body.size(), nullptr));
         r = Skiff_CreateRequestEx(server->url("/sink").c_str(), SKIFF_METHOD_PUT, 0, nullptr,
                                   nullptr, sources.back(), nullptr, nullptr);
      } else {
         r = Skiff_CreateRequest(server->url(path).c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
      }
      ASSERT_TRUE(Skiff_AddRequestToBandwidthGroup(group, r));
      completions.push_back(std::make_unique<Completion>());
      completions.back()->user = &trace;
      uint32_t flags = c.recvBuffer ? 0 : SKIFF_SEND_NO_RECV_BUFFER;
      ASSERT_TRUE(Skiff_SendRequestEx(r, flags, c.upload ? RecordSent : nullptr,
                                      c.upload ? nullptr : RecordReceived, Complete,
                                      completions.back().get()));
      requests.push_back(r);
   }
   double total = static_cast<double>(c.bodyBytes) * c.members;
   int timeoutMs = static_cast<int>(4000 * total / static_cast<double>(c.limit)) + 10000;
   bool done = host.RunUntil(
      [&] {
         for (auto &completion : completions) {
            if (completion->calls == 0) return false;
         }
         return true;
      },
      timeoutMs);
   EXPECT_TRUE(done) << "the members did not finish within " << timeoutMs << " ms";
   for (size_t i = 0; i < completions.size(); i++) {
      EXPECT_EQ(completions[i]->errorCode, SKIFF_ERROR_NONE);
      EXPECT_EQ(completions[i]->responseCode, 200);
      if (c.upload) {
         EXPECT_EQ(completions[i]->content, "ok\n");
      }
   }
   EXPECT_EQ(trace.Total(), static_cast<uint64_t>(total));
   for (SkiffRequest *r : requests) Skiff_FreeRequest(r);
   for (SkiffSource *s : sources) Skiff_FreeSource(s);
   Skiff_DeleteBandwidthGroup(group);
}

TEST_P(GroupLimit, HoldsOverTheFirstSecondAndTheWholeTransfer)
{
   const LimitCase &c = GetParam();
   Host host(c.host);
   std::string body = c.upload ? patternBytes(c.bodyBytes) : std::string();
   // Twice: the second run meets warm connections, over which loopback
   // delivers a whole body at once.
   for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round);
      Trace trace;
      RunMembers(host, c, body, trace);
      if (HasFatalFailure() || trace.points.empty()) return;
      double limit = static_cast<double>(c.limit);
      double firstSecond = static_cast<double>(trace.By(1.0));
      EXPECT_LE(firstSecond, 1.1 * limit + kOneRead) << "bytes within the first second";
      double seconds = trace.points.back().first;
      double whole = static_cast<double>(trace.points.back().second);
      EXPECT_LE(whole, 1.1 * limit * seconds + kOneRead)
         << whole << " bytes in " << seconds << " s";
   }
}

INSTANTIATE_TEST_SUITE_P(
   Cases, GroupLimit,
   ::testing::Values(
      LimitCase{"UvPut2MiBAt512KiB", HostKind::Uv, true, 1, 2u << 20, 512u << 10, true},
      LimitCase{"PollPut2MiBAt512KiB", HostKind::Poll, true, 1, 2u << 20, 512u << 10, true},
      LimitCase{"UvTwoGetsStreamed", HostKind::Uv, false, 2, 2u << 20, 1000000, false},
      LimitCase{"PollTwoGetsStreamed", HostKind::Poll, false, 2, 2u << 20, 1000000, false},
      LimitCase{"UvTwoGetsBuffered", HostKind::Uv, false, 2, 2u << 20, 1000000, true},
      LimitCase{"PollTwoGetsBuffered", HostKind::Poll, false, 2, 2u << 20, 1000000, true},
      LimitCase{"UvSixteenGets", HostKind::Uv, false, 16, 192u << 10, 1000000, false},
      LimitCase{"PollSixteenGets", HostKind::Poll, false, 16, 192u << 10, 1000000, false},
      LimitCase{"UvSixteenPuts", HostKind::Uv, true, 16, 192u << 10, 1000000, true},
      LimitCase{"PollSixteenPuts", HostKind::Poll, true, 16, 192u << 10, 1000000, true}),
   [](const ::testing::TestParamInfo<LimitCase> &info) { return std::string(info.param.name); });

TEST(WallClockSteps, NeitherReleaseOrStallAThrottledTransferNorFireAnInactivityLimit)
{
   // A time service steps the system's time back by an hour, then forward
   // by two, while two members are held to the limit and a third request
   // waits 2.5 s for a late answer under limits of five seconds: the
   // inactivity check that runs after the steps must not see an hour.
   ScriptedServer late(Script().readRequest().sleep(2500).respond(200, "late"));
   Host host(HostKind::Uv);
   const uint64_t limit = 1000000;
   SkiffBandwidthGroup *group = Skiff_CreateBandwidthGroup(0, limit);
   Trace trace;
   trace.start = Clock::now();
   std::vector<SkiffRequest *> requests;
   Completion members[2];
   for (Completion &completion : members) {
      SkiffRequest *r = Skiff_CreateRequest(server->url("/eight.bin").c_str(), SKIFF_METHOD_GET,
                                            nullptr, nullptr, "");
      Skiff_AddRequestToBandwidthGroup(group, r);
      completion.user = &trace;
      ASSERT_TRUE(Skiff_SendRequestEx(r, SKIFF_SEND_NO_RECV_BUFFER, nullptr, RecordReceived,
                                      Complete, &completion));
      requests.push_back(r);
   }
   SkiffRequest *waiting =
      Skiff_CreateRequest(late.url("/late").c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
   for (uint32_t state : {SKIFF_STATE_SENDING, SKIFF_STATE_WAITING, SKIFF_STATE_RECEIVING}) {
      Skiff_SetInactivityTimeout(waiting, state, 5);
   }
   Completion answer;
   ASSERT_TRUE(Skiff_SendRequest(waiting, Complete, &answer));
   requests.push_back(waiting);

   const int64_t hour = INT64_C(3600000000);
   int64_t stepped = 0;
   uint64_t beforeSteps = 0;
   host.RunUntil(
      [&] {
         double t = Seconds(trace.start);
         if (stepped == 0 && t > 0.3) {
            beforeSteps = trace.received;
            SkiffOsStepWallClockForTest(-hour);
            stepped = -hour;
         } else if (stepped == -hour && t > 0.6) {
            SkiffOsStepWallClockForTest(2 * hour);
            stepped = hour;
         }
         return answer.calls > 0 && t > 3.0;
      },
      20000);
   SkiffOsStepWallClockForTest(-stepped);
   double seconds = Seconds(trace.start);
   EXPECT_EQ(stepped, hour);
   EXPECT_EQ(answer.calls, 1);
   EXPECT_EQ(answer.errorCode, SKIFF_ERROR_NONE);
   EXPECT_EQ(answer.content, "late");
   // Still held to the limit, and still going.
   EXPECT_LE(static_cast<double>(trace.received), 1.1 * limit * seconds + kOneRead);
   EXPECT_GT(trace.received, beforeSteps);
   EXPECT_EQ(members[0].calls + members[1].calls, 0);
   for (SkiffRequest *r : requests) Skiff_FreeRequest(r);
   Skiff_DeleteBandwidthGroup(group);
}

// A host that keeps back the delivery of one request, so that the test can
// run that request's inactivity check first, between collection and
// delivery, as a busy loop may.
SkiffRequest *heldRequest = nullptr;
bool deliveryHeld = false;

int32_t SKIFF_CALL HoldingRegister(uint32_t classSet, uint32_t flags, SkiffPollCallback cb,
                                   void *clientData, uint32_t kind, int64_t info, void *lock)
{
   // The only transfer of the test: the delivery callback is its own.
   if (cb == SkiffDeliverCompletions && heldRequest != nullptr) {
      EXPECT_EQ(clientData, SKIFF_DELIVERY_TIMER_DATA);
      deliveryHeld = true;
      return 0;
   }
   return TestLoop::Register(classSet, flags, cb, clientData, kind, info, lock);
}

TEST(FinishedTransfers, AreDeliveredWithTheirResultWhenTheCheckComesFirst)
{
   TestLoop loop;
   ASSERT_TRUE(Skiff_Init(HoldingRegister, TestLoop::Remove));
   LogCapture log;
   SkiffRequest *r =
      Skiff_CreateRequest(server->url("/two.bin").c_str(), SKIFF_METHOD_HEAD, nullptr, nullptr, "");
   for (uint32_t state : {SKIFF_STATE_SENDING, SKIFF_STATE_WAITING, SKIFF_STATE_RECEIVING}) {
      Skiff_SetInactivityTimeout(r, state, 1);
   }
   heldRequest = r;
   deliveryHeld = false;
   Completion completion;
   ASSERT_TRUE(Skiff_SendRequest(r, Complete, &completion));
   ASSERT_TRUE(loop.RunUntil([] { return deliveryHeld; }, 10000));
   // The end of the transfer withdrew the check; a host may still run one
   // it had taken up already.
   EXPECT_FALSE(loop.IsRegistered(SKIFF_POLL_PERIODIC, SkiffCheckInactivity, r, SKIFF_POLL_TIMER));
   // The answer is in; the check comes after the limit has passed.
   std::this_thread::sleep_for(std::chrono::milliseconds(1100));
   SkiffCheckInactivity(r);
   EXPECT_FALSE(log.Contains("timed out"));
   deliveryHeld = false;
   SkiffDeliverCompletions(SKIFF_DELIVERY_TIMER_DATA);
   EXPECT_EQ(completion.calls, 1);
   EXPECT_EQ(completion.errorCode, SKIFF_ERROR_NONE);
   EXPECT_EQ(completion.responseCode, 200);
   EXPECT_FALSE(loop.IsRegistered(SKIFF_POLL_PERIODIC, SkiffCheckInactivity, r, SKIFF_POLL_TIMER));
   heldRequest = nullptr;
   Skiff_FreeRequest(r);
   Skiff_Shutdown();
   EXPECT_EQ(loop.RegistrationCount(), 0u);
}

TEST(EmptyBodies, WaitOnceTheRequestHasGoneOut)
{
   // The server reads the request and never answers.
   ScriptedServer mute(Script().readRequest().hold());
   UvHost host;
   struct Case {
      SkiffMethod method;
      uint32_t limitedState;
      bool timesOut;
      SkiffRequest *request = nullptr;
      Completion completion;
   } cases[] = {
      {SKIFF_METHOD_POST, SKIFF_STATE_WAITING, true, nullptr, {}},
      {SKIFF_METHOD_PUT, SKIFF_STATE_WAITING, true, nullptr, {}},
      {SKIFF_METHOD_POST, SKIFF_STATE_SENDING, false, nullptr, {}},
      {SKIFF_METHOD_PUT, SKIFF_STATE_SENDING, false, nullptr, {}},
   };
   auto sent = Clock::now();
   for (Case &c : cases) {
      c.request = Skiff_CreateRequest(mute.url("/empty").c_str(), c.method, nullptr, nullptr, "");
      Skiff_SetInactivityTimeout(c.request, c.limitedState, 1);
      ASSERT_TRUE(Skiff_SendRequest(c.request, Complete, &c.completion));
   }
   // The waiting limits expire within the limit and one check period of
   // the request going out; the sending limits never do.
   EXPECT_TRUE(
      host.RunUntil([&] { return cases[0].completion.calls && cases[1].completion.calls; }, 15000));
   EXPECT_GE(Seconds(sent), 1.0);
   double left = 4.5 - Seconds(sent);
   if (left > 0) host.RunFor(static_cast<int>(left * 1000));
   for (Case &c : cases) {
      SCOPED_TRACE(c.method == SKIFF_METHOD_POST ? "POST" : "PUT");
      SCOPED_TRACE(c.limitedState);
      if (c.timesOut) {
         EXPECT_EQ(c.completion.calls, 1);
         EXPECT_EQ(c.completion.errorCode, SKIFF_ERROR_INACTIVITY_TIMEOUT);
      } else {
         EXPECT_EQ(c.completion.calls, 0);
         SkiffRequestState state = SKIFF_STATE_IDLE;
         EXPECT_TRUE(Skiff_GetState(c.request, &state));
         EXPECT_EQ(state, SKIFF_STATE_WAITING);
      }
      Skiff_FreeRequest(c.request);
   }
}

struct SendReports {
   std::vector<uint64_t> counts;
};

bool SKIFF_CALL RecordSendReport(SkiffRequest *, uint32_t, const void *, uint64_t,
                                 uint64_t transferred, uint64_t, void *clientData)
{
   static_cast<SendReports *>(static_cast<Completion *>(clientData)->user)
      ->counts.push_back(transferred);
   return true;
}

TEST(SendProgress, TheLastReportCarriesTheWholeBodyOnce)
{
   UvHost host;
   for (size_t size : {size_t{0}, size_t{10}, size_t{300000}}) {
      SCOPED_TRACE(size);
      std::string body = patternBytes(size);
      SkiffSource *source = Skiff_AllocMemorySource(body.data(), body.size(), nullptr);
      SkiffRequest *r = Skiff_CreateRequestEx(server->url("/sink").c_str(), SKIFF_METHOD_POST, 0,
                                              nullptr, nullptr, source, nullptr, nullptr);
      SendReports reports;
      Completion c = RunOne(host, r, 0, RecordSendReport, nullptr, &reports);
      EXPECT_EQ(c.errorCode, SKIFF_ERROR_NONE);
      EXPECT_EQ(c.content, "ok\n");
      ASSERT_FALSE(reports.counts.empty());
      EXPECT_EQ(reports.counts.back(), size);
      EXPECT_EQ(std::count(reports.counts.begin(), reports.counts.end(), size), 1);
      Skiff_FreeRequest(r);
      Skiff_FreeSource(source);
   }
}

bool SKIFF_CALL FreeAtTheWholeBody(SkiffRequest *request, uint32_t, const void *, uint64_t,
                                   uint64_t transferred, uint64_t, void *clientData)
{
   auto *c = static_cast<Completion *>(clientData);
   if (transferred == 10 && c->user == nullptr) {
      c->user = request; // freed once
      Skiff_FreeRequest(request);
   }
   return true;
}

TEST(SendProgress, MayFreeItsRequestAtTheLastReport)
{
   UvHost host;
   SkiffRequest *r = Skiff_CreateRequest(server->url("/sink").c_str(), SKIFF_METHOD_POST, nullptr,
                                         nullptr, "ten bytes!");
   Completion c;
   ASSERT_TRUE(Skiff_SendRequestEx(r, 0, FreeAtTheWholeBody, nullptr, Complete, &c));
   EXPECT_TRUE(host.RunUntil([&] { return c.user != nullptr; }, 10000));
   host.RunFor(200);
   EXPECT_EQ(c.calls, 0);
}

} // namespace
