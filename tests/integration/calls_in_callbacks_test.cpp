// Exported calls made from inside the library's callbacks, on the request
// itself and on another running one; a host that refuses registrations;
// the order of the queue; pauses right after a send.  Real transfers on
// the shipped libuv adapter against nginx.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/internal.h"
#include "fixtures.h"
#include "log_capture.h"
#include "uv_host.h"

namespace {

using namespace skiff_test;
using Clock = std::chrono::steady_clock;

const size_t kBodyA = 2 << 20;
const size_t kBodyB = 768 << 10;
const size_t kBodyW = 512 << 10;
const size_t kBodyN = 256 << 10;
const size_t kUpload = 1 << 20;

class CallsInCallbacksServer : public ::testing::Environment {
public:
   void SetUp() override
   {
      const TestCerts &certs = TestCerts::get();
      nginx = new Nginx(NginxConfig()
                           .echoModule()
                           .tls(certs.serverCert, certs.serverKey)
                           .patternFile("a.bin", kBodyA, 1)
                           .patternFile("b.bin", kBodyB, 2)
                           .patternFile("w.bin", kBodyW, 3)
                           .patternFile("n.bin", kBodyN, 4)
                           .file("small.txt", "small")
                           // The other request is still running when the
                           // first one's callbacks (or completion) come:
                           // nginx sends one second's worth at once, the
                           // rest (256 KiB) takes half a second.
                           .location("location /slow/ { limit_rate 512k; alias {{docroot}}/; }")
                           .location("location = /sink { client_max_body_size 0; "
                                     "client_body_buffer_size 64k; echo_read_request_body; "
                                     "echo ok; }"));
   }
   void TearDown() override { delete nginx; }
   static Nginx *nginx;
};

Nginx *CallsInCallbacksServer::nginx = nullptr;
const auto *const environment = ::testing::AddGlobalTestEnvironment(new CallsInCallbacksServer);

Nginx &Server()
{
   return *CallsInCallbacksServer::nginx;
}

// ---------------------------------------------------------------------
// The table: callback x call x target

enum class Where {
   RecvProgress,
   SendProgress,
   SourceRead,
   TlsContext,
   Completion,
   // The source's operations that the start of the transfer calls.
   SourceRewindAtStart,
   SourceLengthAtStart
};
enum class Call { Cancel, Free, Send, Pause, Kick, Shutdown };
enum class Target { Self, Other };

const char *Name(Where w)
{
   const char *names[] = {"RecvProgress", "SendProgress",        "SourceRead",         "TlsContext",
                          "Completion",   "SourceRewindAtStart", "SourceLengthAtStart"};
   return names[static_cast<int>(w)];
}
const char *Name(Call c)
{
   const char *names[] = {"Cancel", "Free", "Send", "Pause", "Kick", "Shutdown"};
   return names[static_cast<int>(c)];
}

struct Scenario;

// One request of a scenario and everything its procedures saw.
struct Party {
   Scenario *scenario = nullptr;
   const char *name = "";
   SkiffRequest *request = nullptr;
   std::string expected; // the response content it must get
   std::string received; // bytes its receive procedure accepted
   std::string content;  // the response content (expected.size() bytes)
   int completions = 0;
   SkiffErrorCode code = 0;
   int recvCalls = 0;
   int sendCalls = 0; // send progress reports or source reads
   bool owned = true; // the test frees it at the end
   // Set by the call under test.
   bool ended = false; // cancelled or freed
   int completionsAtCall = 0;
   int recvCallsAtCall = 0;
   // A body read through the caller's source operations.
   std::string body;
   size_t bodyPosition = 0;
};

struct Scenario {
   Where where;
   Call call;
   Target target;
   Party a, b, w, n;
   bool acted = false;
   int actCall = 0;
   bool shutDown = false;
   // A pause waiting for its resume or kick.
   Party *paused = nullptr;
   bool pausedSend = false;
   int pausedCalls = 0;
   Clock::time_point pausedAt;
};

bool SKIFF_CALL RecordRecv(SkiffRequest *, uint32_t size, const void *data, uint64_t, uint64_t,
                           uint64_t, void *clientData);
bool SKIFF_CALL RecordSend(SkiffRequest *, uint32_t, const void *, uint64_t, uint64_t, uint64_t,
                           void *clientData);
void SKIFF_CALL Completed(SkiffRequest *, SkiffResponse *response, void *clientData);

int SideCalls(const Scenario &s)
{
   return s.pausedSend ? s.paused->sendCalls : s.paused->recvCalls;
}

// Ends a pause of the scenario (from a callback or from the loop), after
// checking that it held: the paused side took no data since.
void Resume(Scenario &s)
{
   Party *p = s.paused;
   s.paused = nullptr;
   EXPECT_EQ(s.pausedSend ? p->sendCalls : p->recvCalls, s.pausedCalls)
      << p->name << ": the pause did not hold";
   if (s.call == Call::Kick) {
      EXPECT_TRUE(Skiff_KickRecvRequest(p->request)) << p->name;
   } else if (s.pausedSend) {
      EXPECT_TRUE(Skiff_PauseSendRequest(p->request, false)) << p->name;
   } else {
      EXPECT_TRUE(Skiff_PauseRecvRequest(p->request, false)) << p->name;
   }
   bool recv = true, send = true;
   EXPECT_TRUE(Skiff_IsPaused(p->request, &recv, &send));
   EXPECT_FALSE(recv || send) << p->name;
}

SkiffRequest *NewGet(const std::string &url)
{
   return Skiff_CreateRequest(url.c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
}

bool SendParty(Party &p)
{
   return Skiff_SendRequestEx(p.request, 0, RecordSend, RecordRecv, Completed, &p);
}

// The call under test, made by `caller`'s callback.
void Act(Party &caller)
{
   Scenario &s = *caller.scenario;
   // The data callbacks act at their third call, in the middle of the
   // transfer; the others at their only one.
   if (!s.acted && caller.recvCalls + caller.sendCalls < 3 &&
       (s.where == Where::RecvProgress || s.where == Where::SendProgress ||
        s.where == Where::SourceRead)) {
      return;
   }
   if (!s.acted) {
      s.acted = true;
      s.actCall = caller.recvCalls + caller.sendCalls;
      Party &t = s.target == Target::Self ? s.a : s.b;
      t.completionsAtCall = t.completions;
      t.recvCallsAtCall = t.recvCalls;
      switch (s.call) {
      case Call::Cancel:
         Skiff_CancelRequest(t.request);
         t.ended = true;
         break;
      case Call::Free:
         Skiff_FreeRequest(t.request);
         t.request = nullptr;
         t.owned = false;
         t.ended = true;
         break;
      case Call::Send: {
         // Not idle: refused, and nothing changes for it.  A new request
         // sent from here starts once libcurl has returned.
         EXPECT_FALSE(Skiff_SendRequest(t.request, Completed, &t));
         s.n.request = NewGet(Server().url("/n.bin"));
         EXPECT_TRUE(SendParty(s.n));
         break;
      }
      case Call::Pause:
      case Call::Kick: {
         bool uploadSelf =
            &t == &s.a && (s.where == Where::SendProgress || s.where == Where::SourceRead);
         bool sendSide = s.call == Call::Pause && uploadSelf;
         // A transfer libcurl still runs can be paused; a finished one
         // (the completion's own request, or the other one on a slow
         // machine) cannot.
         bool running = t.request->transfer.inMulti;
         bool ok = sendSide ? Skiff_PauseSendRequest(t.request, true)
                            : Skiff_PauseRecvRequest(t.request, true);
         EXPECT_EQ(ok, running) << "pause of " << t.name;
         if (ok) {
            bool recv = false, send = false;
            Skiff_IsPaused(t.request, &recv, &send);
            EXPECT_TRUE(sendSide ? send : recv);
            s.paused = &t;
            s.pausedSend = sendSide;
            s.pausedCalls = SideCalls(s);
            s.pausedAt = Clock::now();
         }
         break;
      }
      case Call::Shutdown:
         Skiff_Shutdown();
         EXPECT_FALSE(Skiff_IsInited());
         s.shutDown = true;
         for (Party *p : {&s.a, &s.b, &s.w, &s.n}) {
            p->completionsAtCall = p->completions;
            p->owned = false; // freed with the library
         }
         break;
      }
      return;
   }
   // A later call of the same callback resumes the other request: libcurl
   // holds its data and would deliver them inside this callback.
   if (s.paused != nullptr && s.paused != &caller &&
       caller.recvCalls + caller.sendCalls >= s.actCall + 8) {
      Resume(s);
   }
}

bool SKIFF_CALL RecordRecv(SkiffRequest *, uint32_t size, const void *data, uint64_t, uint64_t,
                           uint64_t, void *clientData)
{
   Party &p = *static_cast<Party *>(clientData);
   EXPECT_FALSE(p.ended) << p.name << ": receive procedure called after the call";
   p.recvCalls++;
   p.received.append(static_cast<const char *>(data), size);
   if (&p == &p.scenario->a && p.scenario->where == Where::RecvProgress) {
      Act(p);
   }
   return true;
}

bool SKIFF_CALL RecordSend(SkiffRequest *, uint32_t, const void *, uint64_t, uint64_t, uint64_t,
                           void *clientData)
{
   Party &p = *static_cast<Party *>(clientData);
   EXPECT_FALSE(p.ended) << p.name << ": send procedure called after the call";
   if (&p == &p.scenario->a && p.scenario->where == Where::SendProgress) {
      p.sendCalls++;
      Act(p);
   }
   return true;
}

size_t SKIFF_CALL SourceRead(void *data, void *buffer, size_t size, size_t nmemb)
{
   Party &p = *static_cast<Party *>(data);
   EXPECT_FALSE(p.ended) << "source read after the call";
   size_t n = std::min(size * nmemb, p.body.size() - p.bodyPosition);
   memcpy(buffer, p.body.data() + p.bodyPosition, n);
   p.bodyPosition += n;
   p.sendCalls++;
   if (p.scenario->where == Where::SourceRead) {
      Act(p);
   }
   return n;
}

bool SKIFF_CALL SourceRewind(void *data)
{
   Party &p = *static_cast<Party *>(data);
   p.bodyPosition = 0;
   if (p.scenario->where == Where::SourceRewindAtStart) {
      Act(p); // acts at its first call, in the start
   }
   return true;
}

size_t SKIFF_CALL SourceLength(void *data)
{
   Party &p = *static_cast<Party *>(data);
   if (p.scenario->where == Where::SourceLengthAtStart) {
      Act(p); // acts at its first call, in the start
   }
   return p.body.size();
}

const SkiffSourceOps sourceOps = {SourceRead, SourceRewind, SourceLength, nullptr};

void SKIFF_CALL TlsContext(SkiffRequest *, void *, void *clientData)
{
   Act(*static_cast<Party *>(clientData));
}

void SKIFF_CALL Completed(SkiffRequest *, SkiffResponse *response, void *clientData)
{
   Party &p = *static_cast<Party *>(clientData);
   EXPECT_FALSE(p.ended) << p.name << ": completion after the call";
   p.completions++;
   p.code = response->errorCode;
   // The response holds what the receive procedure accepted, then a NUL.
   p.content.assign(response->content, p.received.size());
   EXPECT_EQ(response->content[p.received.size()], '\0') << p.name;
   Skiff_FreeResponse(response);
   if (&p == &p.scenario->a && p.scenario->where == Where::Completion) {
      Act(p);
   }
}

class CallsInCallbacks : public ::testing::TestWithParam<std::tuple<Where, Call, Target>> {};

TEST_P(CallsInCallbacks, EveryRequestEndsExactlyOnceAndTheOthersStayWhole)
{
   UvHost host;
   Scenario s;
   std::tie(s.where, s.call, s.target) = GetParam();
   s.a.name = "self";
   s.b.name = "other";
   s.w.name = "witness";
   s.n.name = "new";
   for (Party *p : {&s.a, &s.b, &s.w, &s.n}) {
      p->scenario = &s;
   }
   s.b.expected = patternBytes(kBodyB, 2);
   s.w.expected = patternBytes(kBodyW, 3);
   s.n.expected = patternBytes(kBodyN, 4);

   SkiffSource *source = nullptr;
   switch (s.where) {
   case Where::RecvProgress:
      s.a.request = NewGet(Server().url("/a.bin"));
      s.a.expected = patternBytes(kBodyA, 1);
      break;
   case Where::SendProgress:
   case Where::SourceRead:
   case Where::SourceRewindAtStart:
   case Where::SourceLengthAtStart:
      s.a.body = patternBytes(kUpload, 5);
      source = s.where != Where::SendProgress
                  ? Skiff_AllocSource(&sourceOps, &s.a)
                  : Skiff_AllocMemorySource(s.a.body.data(), s.a.body.size(), nullptr);
      s.a.request = Skiff_CreateRequestEx(Server().url("/sink").c_str(), SKIFF_METHOD_PUT, 0,
                                          nullptr, nullptr, source, nullptr, nullptr);
      s.a.expected = "ok\n";
      break;
   case Where::TlsContext:
      s.a.request =
         Skiff_CreateRequestWithSSL(Server().tlsUrl("/a.bin").c_str(), SKIFF_METHOD_GET, nullptr,
                                    nullptr, "", TestCerts::get().caFile.c_str(), nullptr);
      Skiff_SetSslCtxProc(s.a.request, TlsContext);
      s.a.expected = patternBytes(kBodyA, 1);
      break;
   case Where::Completion:
      s.a.request = NewGet(Server().url("/small.txt"));
      s.a.expected = "small";
      break;
   }
   s.b.request = NewGet(Server().url("/slow/b.bin"));
   s.w.request = NewGet(Server().url("/w.bin"));
   ASSERT_TRUE(SendParty(s.b));
   ASSERT_TRUE(SendParty(s.w));
   ASSERT_TRUE(SendParty(s.a));

   auto settled = [&](const Party &p) {
      return p.request == nullptr || p.ended || p.completions > 0 || s.shutDown;
   };
   ASSERT_TRUE(host.RunUntil(
      [&] {
         if (s.shutDown) {
            return true;
         }
         if (s.paused != nullptr && Clock::now() - s.pausedAt > std::chrono::milliseconds(150)) {
            Resume(s); // from the loop: the callback does not come again
         }
         return s.acted && s.paused == nullptr && settled(s.a) && settled(s.b) && settled(s.w) &&
                settled(s.n);
      },
      30000))
      << "acted " << s.acted << ", completions " << s.a.completions << s.b.completions
      << s.w.completions << s.n.completions;
   if (s.shutDown) {
      EXPECT_EQ(SkiffUv_RegistrationCount(), 0u) << "registrations left after the shutdown";
   }
   // Long enough for a cancelled or freed transfer that went on anyway to
   // finish (the other request's body takes half a second).
   host.RunFor(s.call == Call::Cancel || s.call == Call::Free || s.shutDown ? 700 : 50);

   for (Party *p : {&s.a, &s.b, &s.w, &s.n}) {
      SCOPED_TRACE(p->name);
      if (p == &s.n && s.call != Call::Send) {
         continue;
      }
      if (p->ended || s.shutDown) {
         // Nothing after the call: a completion delivered before it stands.
         EXPECT_EQ(p->completions, p->completionsAtCall);
         if (p->ended && p == &s.a && s.where == Where::RecvProgress) {
            // Stopped at once: not one more byte after the call.
            EXPECT_EQ(p->recvCalls, p->recvCallsAtCall);
            EXPECT_LT(p->received.size(), p->expected.size());
         }
         continue;
      }
      EXPECT_EQ(p->completions, 1);
      EXPECT_EQ(p->code, SKIFF_ERROR_NONE);
      EXPECT_TRUE(p->content == p->expected) << "content differs";
      if (p->expected.size() > 3) {
         EXPECT_TRUE(p->received == p->expected) << "received bytes differ";
      }
   }
   if (s.call == Call::Cancel) {
      Party &t = s.target == Target::Self ? s.a : s.b;
      SkiffRequestState state = 0;
      EXPECT_TRUE(Skiff_GetState(t.request, &state));
      EXPECT_EQ(state, SKIFF_STATE_DONE);
      EXPECT_FALSE(t.request->transfer.inMulti);
   }

   // Later sends work.
   if (s.shutDown) {
      ASSERT_TRUE(Skiff_InitEx(SkiffUv_Register, SkiffUv_Remove, 0xFFFFFFFFu));
   }
   SkiffRequest *later = NewGet(Server().url("/w.bin"));
   Completion c = RunOne(host, later);
   EXPECT_EQ(c.calls, 1);
   EXPECT_EQ(c.errorCode, SKIFF_ERROR_NONE);
   EXPECT_EQ(c.content, s.w.expected.substr(0, c.content.size()));
   Skiff_FreeRequest(later);

   for (Party *p : {&s.a, &s.b, &s.w, &s.n}) {
      if (p->owned && p->request != nullptr) {
         Skiff_FreeRequest(p->request);
      }
   }
   host.Shutdown();
   Skiff_FreeSource(source);
}

INSTANTIATE_TEST_SUITE_P(
   Table, CallsInCallbacks,
   ::testing::Combine(::testing::Values(Where::RecvProgress, Where::SendProgress, Where::SourceRead,
                                        Where::TlsContext, Where::Completion),
                      ::testing::Values(Call::Cancel, Call::Free, Call::Send, Call::Pause,
                                        Call::Kick, Call::Shutdown),
                      ::testing::Values(Target::Self, Target::Other)),
   [](const ::testing::TestParamInfo<std::tuple<Where, Call, Target>> &info) {
      return std::string(Name(std::get<0>(info.param))) + "_" + Name(std::get<1>(info.param)) +
             (std::get<2>(info.param) == Target::Self ? "_Self" : "_Other");
   });

// The start calls the source's rewind and length before the transfer
// exists: calls from there wait like calls from libcurl's callbacks.
INSTANTIATE_TEST_SUITE_P(
   AtStart, CallsInCallbacks,
   ::testing::Combine(::testing::Values(Where::SourceRewindAtStart, Where::SourceLengthAtStart),
                      ::testing::Values(Call::Cancel, Call::Free, Call::Send, Call::Shutdown),
                      ::testing::Values(Target::Self, Target::Other)),
   [](const ::testing::TestParamInfo<std::tuple<Where, Call, Target>> &info) {
      return std::string(Name(std::get<0>(info.param))) + "_" + Name(std::get<1>(info.param)) +
             (std::get<2>(info.param) == Target::Self ? "_Self" : "_Other");
   });

// ---------------------------------------------------------------------
// A host that refuses one registration

// Forwards to the libuv adapter but refuses the refuseAt-th registration
// (counting from 1; 0 refuses none).
// With only set, only registrations of that callback are counted.
struct Refuser {
   static int count;
   static int refuseAt;
   static SkiffPollCallback only;
   static uint32_t onlyKind; // 0: timers and sockets
   static int32_t SKIFF_CALL Register(uint32_t classSet, uint32_t flags, SkiffPollCallback cb,
                                      void *clientData, uint32_t kind, int64_t info, void *lock)
   {
      if ((only == nullptr || cb == only) && (onlyKind == 0 || kind == onlyKind) &&
          ++count == refuseAt) {
         return 1;
      }
      return SkiffUv_Register(classSet, flags, cb, clientData, kind, info, lock);
   }
};
int Refuser::count = 0;
int Refuser::refuseAt = 0;
SkiffPollCallback Refuser::only = nullptr;
uint32_t Refuser::onlyKind = 0;

struct Outcome {
   bool sent = false;
   Completion completion;
};

// Two requests at once, one with an inactivity limit and one throttled by
// a bandwidth group, so that every kind of registration comes up.  Returns
// the registrations made.
int RunRefusing(UvHost &host, int refuseAt, Outcome &limited, Outcome &throttled)
{
   host.Shutdown();
   Refuser::count = 0;
   Refuser::refuseAt = refuseAt;
   EXPECT_TRUE(Skiff_Init(Refuser::Register, SkiffUv_Remove));
   SkiffBandwidthGroup *group = Skiff_CreateBandwidthGroup(0, 2 << 20);
   SkiffRequest *a = NewGet(Server().url("/w.bin"));
   Skiff_SetInactivityTimeout(a, SKIFF_STATE_RECEIVING, 30);
   SkiffRequest *b = NewGet(Server().url("/n.bin"));
   Skiff_AddRequestToBandwidthGroup(group, b);
   limited.sent = Skiff_SendRequest(a, Complete, &limited.completion);
   throttled.sent = Skiff_SendRequest(b, Complete, &throttled.completion);
   auto ended = [](const Outcome &o) { return !o.sent || o.completion.calls > 0; };
   EXPECT_TRUE(host.RunUntil([&] { return ended(limited) && ended(throttled); }, 20000))
      << "refusing registration " << refuseAt;
   host.RunFor(30); // a second completion would come now
   Skiff_FreeRequest(a);
   Skiff_FreeRequest(b);
   Skiff_DeleteBandwidthGroup(group);
   return Refuser::count;
}

TEST(RefusingHost, EveryRequestEndsExactlyOnceWhicheverRegistrationIsRefused)
{
   LogCapture log;
   UvHost host;
   Outcome limited, throttled;
   int registrations = RunRefusing(host, 0, limited, throttled);
   ASSERT_EQ(limited.completion.calls, 1);
   ASSERT_EQ(throttled.completion.calls, 1);
   ASSERT_GT(registrations, 6);
   int refusedRequests = 0;
   // Refusing the first registration of one kind: the order of the
   // registrations of a run depends on how its transfers interleave, so
   // the sweep over their numbers alone may miss a kind.
   struct Kind {
      SkiffPollCallback callback;
      uint32_t kind;
   };
   const Kind kinds[] = {{SkiffDriveMulti, SKIFF_POLL_TIMER},
                         {SkiffDriveMulti, SKIFF_POLL_SOCKET},
                         {SkiffDeliverCompletions, SKIFF_POLL_TIMER},
                         {SkiffCheckInactivity, SKIFF_POLL_TIMER}};
   const int sweep = registrations + 2;
   for (int n = 1; n <= sweep + 4; n++) {
      const bool targeted = n > sweep;
      SCOPED_TRACE(targeted ? "refusing the first of kind " + std::to_string(n - sweep)
                            : "refusing registration " + std::to_string(n));
      if (targeted) {
         Refuser::only = kinds[n - sweep - 1].callback;
         Refuser::onlyKind = kinds[n - sweep - 1].kind;
      }
      Outcome o[2];
      RunRefusing(host, targeted ? 1 : n, o[0], o[1]);
      Refuser::refuseAt = 0; // a run may have made fewer registrations
      Refuser::only = nullptr;
      Refuser::onlyKind = 0;
      const std::string expected[2] = {patternBytes(kBodyW, 3), patternBytes(kBodyN, 4)};
      for (int i = 0; i < 2; i++) {
         if (!o[i].sent) {
            // Only a send whose start was refused says so itself.
            EXPECT_EQ(o[i].completion.calls, 0);
            refusedRequests++;
            continue;
         }
         EXPECT_EQ(o[i].completion.calls, 1);
         if (o[i].completion.errorCode == SKIFF_ERROR_HOST_REFUSED) {
            refusedRequests++;
         } else {
            EXPECT_EQ(o[i].completion.errorCode, SKIFF_ERROR_NONE);
            EXPECT_EQ(o[i].completion.content,
                      expected[i].substr(0, o[i].completion.content.size()));
            EXPECT_EQ(o[i].completion.responseCode, 200);
         }
      }
      // The library goes on: a later send works on the same host.
      SkiffRequest *later = NewGet(Server().url("/small.txt"));
      Completion c = RunOne(host, later);
      EXPECT_EQ(c.errorCode, SKIFF_ERROR_NONE);
      EXPECT_EQ(c.content, "small");
      Skiff_FreeRequest(later);
      host.Shutdown(); // and leaves no registration behind
      EXPECT_TRUE(Skiff_InitEx(SkiffUv_Register, SkiffUv_Remove, 0xFFFFFFFFu));
   }
   // Some refusals ended a request, and every kind of registration was
   // refused at least once.
   EXPECT_GT(refusedRequests, 0);
   for (const char *kind :
        {"the driver timer", "to watch socket", "the completion of", "the inactivity check of"}) {
      EXPECT_TRUE(log.Contains(std::string("Skiff: The host refused ") + kind)) << kind;
   }
}

// A throttled transfer whose resume timer is refused would be held for
// ever: it ends with the refusal; the other transfer is whole.
TEST(RefusingHost, RefusedResumeTimerEndsOnlyTheThrottledRequest)
{
   LogCapture log;
   UvHost host;
   host.Shutdown();
   Refuser::count = 0;
   Refuser::refuseAt = 1;
   Refuser::only = SkiffResumeCallback;
   ASSERT_TRUE(Skiff_Init(Refuser::Register, SkiffUv_Remove));
   SkiffBandwidthGroup *group = Skiff_CreateBandwidthGroup(0, 8 << 20);
   SkiffRequest *throttled = NewGet(Server().url("/a.bin"));
   Skiff_AddRequestToBandwidthGroup(group, throttled);
   SkiffRequest *other = NewGet(Server().url("/w.bin"));
   Completion t, o;
   o.keepResponse = true;
   ASSERT_TRUE(Skiff_SendRequest(throttled, Complete, &t));
   ASSERT_TRUE(Skiff_SendRequest(other, Complete, &o));
   ASSERT_TRUE(host.RunUntil([&] { return t.calls > 0 && o.calls > 0; }));
   host.RunFor(30);
   Refuser::only = nullptr;
   EXPECT_EQ(t.calls, 1);
   EXPECT_EQ(t.errorCode, SKIFF_ERROR_HOST_REFUSED);
   EXPECT_TRUE(log.Contains("Skiff: The host refused the resume timer of"));
   EXPECT_EQ(o.calls, 1);
   EXPECT_EQ(o.errorCode, SKIFF_ERROR_NONE);
   std::string expected = patternBytes(kBodyW, 3);
   ASSERT_NE(o.response, nullptr);
   EXPECT_EQ(memcmp(o.response->content, expected.data(), expected.size()), 0);
   Skiff_FreeResponse(o.response);
   Skiff_FreeRequest(throttled);
   Skiff_FreeRequest(other);
   Skiff_DeleteBandwidthGroup(group);
}

// ---------------------------------------------------------------------
// The queue

struct Ordered {
   std::vector<std::string> *order;
   std::vector<std::string> *toSend;
   std::string name;
};

void SKIFF_CALL FreeThenSend(SkiffRequest *request, SkiffResponse *response, void *clientData)
{
   auto *o = static_cast<Ordered *>(clientData);
   EXPECT_EQ(response->errorCode, SKIFF_ERROR_NONE);
   Skiff_FreeResponse(response);
   o->order->push_back(o->name);
   Skiff_FreeRequest(request);
   if (!o->toSend->empty()) {
      std::string next = o->toSend->front();
      o->toSend->erase(o->toSend->begin());
      auto *n = new Ordered{o->order, o->toSend, next};
      EXPECT_TRUE(Skiff_SendRequest(NewGet(Server().url("/small.txt")), FreeThenSend, n));
   }
   delete o;
}

// With a cap of one, a send while a request waits goes behind it.
TEST(Queue, CapOfOneFreeThenSendKeepsFirstInFirstOut)
{
   UvHost host(1);
   std::vector<std::string> order;
   std::vector<std::string> toSend = {"C", "D", "E"};
   ASSERT_TRUE(Skiff_SendRequest(NewGet(Server().url("/small.txt")), FreeThenSend,
                                 new Ordered{&order, &toSend, "A"}));
   SkiffRequest *b = NewGet(Server().url("/small.txt"));
   ASSERT_TRUE(Skiff_SendRequest(b, FreeThenSend, new Ordered{&order, &toSend, "B"}));
   EXPECT_TRUE(b->links.queued);
   ASSERT_TRUE(host.RunUntil([&] { return order.size() == 5; }));
   EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C", "D", "E"}));
}

// ---------------------------------------------------------------------
// Skiff_AbortRequest: wherever the request stands, one completion with
// SKIFF_ERROR_ABORTED, or nothing at all for a request that has ended.

struct AbortingSource {
   std::string body = patternBytes(kUpload, 7);
   size_t position = 0;
   SkiffRequest *request = nullptr;
   bool aborted = false;
};

const SkiffSourceOps abortingOps = {
   [](void *p, void *buffer, size_t size, size_t nmemb) -> size_t {
      auto *s = static_cast<AbortingSource *>(p);
      size_t n = std::min(size * nmemb, s->body.size() - s->position);
      memcpy(buffer, s->body.data() + s->position, n);
      s->position += n;
      return n;
   },
   [](void *p) {
      auto *s = static_cast<AbortingSource *>(p);
      s->position = 0;
      if (s->request != nullptr) {
         s->aborted = Skiff_AbortRequest(s->request, "from the rewind at the start");
      }
      return true;
   },
   [](void *p) { return static_cast<AbortingSource *>(p)->body.size(); },
   nullptr,
};

TEST(AbortRequest, EndsTheRequestOnceWhereverItStands)
{
   UvHost host(2);
   LogCapture log;
   // Never sent, and NULL: nothing to end.
   SkiffRequest *idle = NewGet(Server().url("/small.txt"));
   EXPECT_FALSE(Skiff_AbortRequest(idle, nullptr));
   EXPECT_FALSE(Skiff_AbortRequest(nullptr, "only logged"));
   EXPECT_TRUE(log.Contains("Skiff: only logged\n")) << log.All();

   // Running (a slow body), queued behind the cap of two, and inside its
   // start (from its source's rewind).
   SkiffRequest *running = NewGet(Server().url("/slow/a.bin"));
   AbortingSource aborting;
   SkiffSource *source = Skiff_AllocSource(&abortingOps, &aborting);
   SkiffRequest *starting = Skiff_CreateRequestEx(Server().url("/sink").c_str(), SKIFF_METHOD_PUT,
                                                  0, nullptr, nullptr, source, nullptr, nullptr);
   aborting.request = starting;
   SkiffRequest *queued = NewGet(Server().url("/small.txt"));
   Completion cr, cs, cq;
   ASSERT_TRUE(Skiff_SendRequest(running, Complete, &cr));
   ASSERT_TRUE(Skiff_SendRequest(starting, Complete, &cs));
   EXPECT_TRUE(aborting.aborted);
   ASSERT_TRUE(Skiff_SendRequest(queued, Complete, &cq));
   EXPECT_TRUE(queued->links.queued);
   EXPECT_TRUE(Skiff_AbortRequest(queued, "queued"));
   EXPECT_FALSE(queued->links.queued);
   ASSERT_TRUE(host.RunUntil([&] { return running->state == SKIFF_STATE_RECEIVING; }));
   EXPECT_TRUE(Skiff_AbortRequest(running, "running"));
   EXPECT_FALSE(Skiff_AbortRequest(running, nullptr)) << "ended already";
   ASSERT_TRUE(host.RunUntil([&] { return cr.calls + cs.calls + cq.calls == 3; }));
   host.RunFor(50); // a second completion would come now
   for (const Completion *c : {&cr, &cs, &cq}) {
      EXPECT_EQ(c->calls, 1);
      EXPECT_EQ(c->errorCode, SKIFF_ERROR_ABORTED);
   }
   EXPECT_TRUE(log.Contains("aborted: running")) << log.All();
   // Finished: its result stands.
   EXPECT_FALSE(Skiff_AbortRequest(running, nullptr));
   for (SkiffRequest *r : {idle, running, starting, queued}) {
      Skiff_FreeRequest(r);
   }
   Skiff_FreeSource(source);
}

// ---------------------------------------------------------------------
// Pauses between a send and the first driver pass

struct Counted {
   int calls = 0;
};

bool SKIFF_CALL CountCall(SkiffRequest *, uint32_t, const void *, uint64_t, uint64_t, uint64_t,
                          void *clientData)
{
   static_cast<Counted *>(static_cast<Completion *>(clientData)->user)->calls++;
   return true;
}

TEST(PauseAfterSend, HoldsUntilResumedOnEitherSide)
{
   UvHost host;
   for (bool sendSide : {false, true}) {
      SCOPED_TRACE(sendSide ? "send side" : "receive side");
      std::string body = patternBytes(kUpload, 6);
      SkiffSource *source = Skiff_AllocMemorySource(body.data(), body.size(), nullptr);
      SkiffRequest *r = sendSide
                           ? Skiff_CreateRequestEx(Server().url("/sink").c_str(), SKIFF_METHOD_PUT,
                                                   0, nullptr, nullptr, source, nullptr, nullptr)
                           : NewGet(Server().url("/a.bin"));
      Counted counted;
      Completion c;
      c.user = &counted;
      c.keepResponse = true;
      ASSERT_TRUE(Skiff_SendRequestEx(r, 0, sendSide ? CountCall : nullptr,
                                      sendSide ? nullptr : CountCall, Complete, &c));
      EXPECT_TRUE(sendSide ? Skiff_PauseSendRequest(r, true) : Skiff_PauseRecvRequest(r, true));
      bool recv = false, send = false;
      Skiff_IsPaused(r, &recv, &send);
      EXPECT_EQ(recv, !sendSide);
      EXPECT_EQ(send, sendSide);
      host.RunFor(300);
      EXPECT_EQ(counted.calls, 0) << "data moved while paused";
      EXPECT_EQ(c.calls, 0);
      EXPECT_TRUE(sendSide ? Skiff_PauseSendRequest(r, false) : Skiff_PauseRecvRequest(r, false));
      ASSERT_TRUE(host.RunUntil([&] { return c.calls > 0; }));
      EXPECT_EQ(c.errorCode, SKIFF_ERROR_NONE);
      EXPECT_GT(counted.calls, 0);
      if (sendSide) {
         EXPECT_EQ(c.content, "ok\n");
      } else {
         std::string expected = patternBytes(kBodyA, 1);
         ASSERT_NE(c.response, nullptr);
         EXPECT_EQ(memcmp(c.response->content, expected.data(), expected.size()), 0);
      }
      Skiff_FreeResponse(c.response);
      Skiff_FreeRequest(r);
      Skiff_FreeSource(source);
   }

   // Paused and resumed before the first pass: nothing is held.
   SkiffRequest *r = NewGet(Server().url("/w.bin"));
   Completion c;
   ASSERT_TRUE(Skiff_SendRequest(r, Complete, &c));
   EXPECT_TRUE(Skiff_PauseRecvRequest(r, true));
   EXPECT_TRUE(Skiff_PauseRecvRequest(r, false));
   bool recv = true;
   Skiff_IsPaused(r, &recv, nullptr);
   EXPECT_FALSE(recv);
   ASSERT_TRUE(host.RunUntil([&] { return c.calls > 0; }));
   EXPECT_EQ(c.errorCode, SKIFF_ERROR_NONE);
   Skiff_FreeRequest(r);
}

} // namespace
