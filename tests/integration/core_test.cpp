// A GET from end to end on a real loop against a real nginx: statuses,
// bodies, redirects, failures, the cap and queue, cancel, free and shutdown.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/internal.h"
#include "nginx_server.h"
#include "skiff.h"
#include "test_loop.h"
#include "uv_host.h"

namespace {

using skiff_test::Complete;
using skiff_test::Completion;
using skiff_test::Nginx;
using skiff_test::NginxConfig;
using skiff_test::UvHost;

// The newline counts: these 17 bytes are also what the recorded content length is compared with.
const std::string kBody = "hello from nginx\n";

// The suite shares one nginx, while each test makes its own host or loop, so library state does
// not carry over from test to test but files and locations do.
class CoreTest : public ::testing::Test {
protected:
   // Runs once, before the first test. The locations give the tests their situations: /chain goes
   // to /moved and from there to /hello.txt, two redirects in one request; /partial flushes a
   // first piece and then sleeps, so a response has begun but not ended; /slow/ serves the same
   // files at a limited rate, which keeps a large one in flight.
   static void SetUpTestSuite()
   {
      // The length is given because a string built from the bare literal would stop at the first
      // NUL and hold only "a".
      std::string nul("a\0b\0c", 5);
      server =
         new Nginx(NginxConfig()
                      .echoModule()
                      .file("hello.txt", kBody)
                      .file("nul.bin", nul)
                      .patternFile("big.bin", 3 << 20)
                      .location("location = /moved { return 302 /hello.txt; }")
                      .location("location = /chain { return 301 /moved; }")
                      .location("location = /nocontent { return 204; }")
                      .location("location = /stall { echo_sleep 30; echo done; }")
                      .location("location = /partial { echo partial; echo_flush; echo_sleep 30; }")
                      .location("location /slow/ { limit_rate 20k; alias {{docroot}}/; }"));
   }
   static void TearDownTestSuite()
   {
      delete server;
      server = nullptr;
   }
   static std::string Url(const std::string &path) { return server->url(path); }

   // Creates the request without sending it. The caller sends it and sees to its release, either
   // with Skiff_FreeRequest or by setting freeRequest on its Completion.
   SkiffRequest *Get(const std::string &path, SkiffMethod method = SKIFF_METHOD_GET)
   {
      return Skiff_CreateRequest(Url(path).c_str(), method, nullptr, nullptr, "");
   }

   // Static because the suite's set-up and tear-down run without a fixture object.
   static Nginx *server;
};

Nginx *CoreTest::server = nullptr;

TEST_F(CoreTest, GetDeliversStatusBodyAndUrlOnceOutsideTheSendCall)
{
   UvHost host;
   Completion c;
   SkiffRequest *r = Get("/hello.txt");
   // The address of c travels as client data and is written to when the transfer ends, so c has to
   // stay in place until then.
   ASSERT_TRUE(Skiff_SendRequest(r, Complete, &c));
   EXPECT_EQ(c.calls, 0); // never from inside the export
   ASSERT_TRUE(host.RunUntil([&] { return c.calls > 0; }));
   // Turns the loop a little longer after the first call, so that a second delivery would be
   // counted and fail the check for one.
   host.RunFor(50);
   EXPECT_EQ(c.calls, 1);
   EXPECT_EQ(c.errorCode, SKIFF_ERROR_NONE);
   EXPECT_EQ(c.responseCode, 200);
   EXPECT_EQ(c.content, kBody);
   EXPECT_EQ(c.effectiveURL, Url("/hello.txt"));
   SkiffRequestState state;
   // A finished request still answers for its state, code, URL and headers. These reads have to
   // come before Skiff_FreeRequest below.
   Skiff_GetState(r, &state);
   EXPECT_EQ(state, SKIFF_STATE_DONE);
   int32_t code = 0;
   EXPECT_TRUE(Skiff_GetResponseCode(r, &code));
   EXPECT_EQ(code, 200);
   const char *url = nullptr;
   EXPECT_TRUE(Skiff_GetEffectiveURL(r, &url));
   EXPECT_EQ(std::string(url), Url("/hello.txt"));
   EXPECT_GT(Skiff_GetNumResponseHeaders(r), 0u);
   SkiffRecvContentInfo info;
   Skiff_GetRecvContentInfo(r, &info);
   EXPECT_EQ(info.contentLength, static_cast<int64_t>(kBody.size()));
   Skiff_FreeRequest(r);
}

TEST_F(CoreTest, StatusesRedirectsAndEmptyBodies)
{
   // One row per request. finalPath is where the request ends after redirects: /chain is answered
   // 301, then 302, and ends as a 200 at /hello.txt. content is compared only for rows whose
   // status is not 404 or 405.
   struct Case {
      const char *path;
      SkiffMethod method;
      int32_t status;
      std::string content;
      std::string finalPath;
   } cases[] = {
      {"/missing", SKIFF_METHOD_GET, 404, "", "/missing"},
      {"/chain", SKIFF_METHOD_GET, 200, kBody, "/hello.txt"},
      {"/hello.txt", SKIFF_METHOD_HEAD, 200, "", "/hello.txt"},
      {"/nocontent", SKIFF_METHOD_GET, 204, "", "/nocontent"},
      {"/hello.txt", SKIFF_METHOD_DELETE, 405, "", "/hello.txt"},
   };
   UvHost host;
   // Sized once and never grown, because the address of each element is handed out as client data;
   // a reallocation would leave the library writing to released memory.
   std::vector<Completion> results(sizeof cases / sizeof cases[0]);
   std::vector<SkiffRequest *> requests;
   for (size_t i = 0; i < results.size(); i++) {
      requests.push_back(Get(cases[i].path, cases[i].method));
      // With this set the test frees nothing itself, so the checks below read from results and do
      // not touch the request pointers again.
      results[i].freeRequest = true;
      ASSERT_TRUE(Skiff_SendRequest(requests.back(), Complete, &results[i]));
   }
   // All five run side by side and may end in any order, so the wait is for each to have been
   // called at least once.
   ASSERT_TRUE(host.RunUntil([&] {
      for (auto &r : results) {
         if (r.calls == 0) return false;
      }
      return true;
   }));
   for (size_t i = 0; i < results.size(); i++) {
      SCOPED_TRACE(cases[i].path);
      EXPECT_EQ(results[i].calls, 1);
      EXPECT_EQ(results[i].errorCode, SKIFF_ERROR_NONE);
      EXPECT_EQ(results[i].responseCode, cases[i].status);
      // nginx writes the error pages itself, so their text is not pinned: it is enough that the
      // server's name appears in it.
      if (cases[i].status != 404 && cases[i].status != 405) {
         EXPECT_EQ(results[i].content, cases[i].content);
      } else {
         EXPECT_NE(results[i].content.find("nginx"), std::string::npos); // the error page
      }
      EXPECT_EQ(results[i].effectiveURL, Url(cases[i].finalPath));
   }
}

TEST_F(CoreTest, BodyWithNulBytesIsCopiedWhole)
{
   UvHost host;
   Completion c;
   // The response is kept because a copy read as a C string would end at the first NUL. The test
   // then owns it and has to free it below.
   c.keepResponse = true;
   c.freeRequest = true;
   ASSERT_TRUE(Skiff_SendRequest(Get("/nul.bin"), Complete, &c));
   ASSERT_TRUE(host.RunUntil([&] { return c.calls > 0; }));
   ASSERT_NE(c.response, nullptr);
   // Six bytes for a five-byte file: the sixth is the NUL the library puts after the body.
   EXPECT_EQ(std::string(c.response->content, 6), std::string("a\0b\0c\0", 6));
   Skiff_FreeResponse(c.response);
}

TEST_F(CoreTest, LargeBodyArrivesIntact)
{
   UvHost host;
   Completion c;
   c.keepResponse = true;
   c.freeRequest = true;
   ASSERT_TRUE(Skiff_SendRequest(Get("/big.bin"), Complete, &c));
   ASSERT_TRUE(host.RunUntil([&] { return c.calls > 0; }));
   // Built apart from the served file, with the same size, so both have to come from the same
   // pattern for the comparison to hold.
   std::string expected = skiff_test::patternBytes(3 << 20);
   ASSERT_NE(c.response, nullptr);
   EXPECT_EQ(memcmp(c.response->content, expected.data(), expected.size()), 0);
   // The body fills indexes 0 to 3145727; index 3145728 must hold the terminator.
   EXPECT_EQ(c.response->content[expected.size()], '\0');
   Skiff_FreeResponse(c.response);
}

TEST_F(CoreTest, FailuresAreDeliveredOnceWithTheMappedCode)
{
   // Kept alive for the whole test, since the first case needs the port to go on refusing.
   skiff_test::RefusingPort closed;
   int closedPort = closed.port();
   // Sending succeeds for each of these URLs, even the one with an unclosed bracket: the failure
   // comes later, through the completion, as with a refused connection.
   struct Case {
      std::string url;
      SkiffErrorCode code;
   } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/", SKIFF_ERROR_COULDNT_CONNECT},
      {"http://[::1/", SKIFF_ERROR_URL_MALFORMAT},
      {"ftp://127.0.0.1/x", SKIFF_ERROR_UNSUPPORTED_PROTOCOL},
      {"file:///etc/passwd", SKIFF_ERROR_UNSUPPORTED_PROTOCOL},
   };
   UvHost host;
   std::vector<Completion> results(sizeof cases / sizeof cases[0]);
   for (size_t i = 0; i < results.size(); i++) {
      SkiffRequest *r =
         Skiff_CreateRequest(cases[i].url.c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
      results[i].freeRequest = true;
      ASSERT_TRUE(Skiff_SendRequest(r, Complete, &results[i]));
   }
   // The result is not asserted here. If a completion fails to come, the check of calls below
   // names the URL concerned.
   host.RunUntil([&] {
      for (auto &r : results) {
         if (r.calls == 0) return false;
      }
      return true;
   });
   host.RunFor(50);
   for (size_t i = 0; i < results.size(); i++) {
      SCOPED_TRACE(cases[i].url);
      EXPECT_EQ(results[i].calls, 1);
      EXPECT_EQ(results[i].errorCode, cases[i].code);
      // No HTTP answer was received, so there is neither a status nor a body to report.
      EXPECT_EQ(results[i].responseCode, 0);
      EXPECT_EQ(results[i].content, "");
   }
}

TEST_F(CoreTest, CapQueuesInOrderAndFreeingMakesRoom)
{
   // At most two requests hold a place at once. The first two sends take both places, and the
   // other two wait in the order they were sent.
   UvHost host(2);
   Completion c[4];
   SkiffRequest *r[4];
   for (int i = 0; i < 4; i++) {
      r[i] = Get("/hello.txt");
      ASSERT_TRUE(Skiff_SendRequest(r[i], Complete, &c[i]));
   }
   SkiffRequestState state;
   Skiff_GetState(r[2], &state);
   // A queued request still reports IDLE although its send was accepted, so the state alone does
   // not tell it from one that was never sent.
   EXPECT_EQ(state, SKIFF_STATE_IDLE);
   EXPECT_FALSE(Skiff_SendRequest(r[2], Complete, &c[2])); // queued already
   ASSERT_TRUE(host.RunUntil([&] { return c[0].calls && c[1].calls; }));
   host.RunFor(100);
   // Finished requests hold their places until freed.
   EXPECT_EQ(c[2].calls, 0);
   Skiff_GetState(r[2], &state);
   EXPECT_EQ(state, SKIFF_STATE_IDLE);

   Skiff_FreeRequest(r[0]); // room for one; nothing else runs the driver
   ASSERT_TRUE(host.RunUntil([&] { return c[2].calls > 0; }));
   // r[1] and r[2] now hold the two places, so the fourth request must still be waiting after this
   // extra time.
   host.RunFor(100);
   EXPECT_EQ(c[3].calls, 0);
   EXPECT_EQ(c[2].responseCode, 200);
   Skiff_FreeRequest(r[1]);
   ASSERT_TRUE(host.RunUntil([&] { return c[3].calls > 0; }));
   Skiff_FreeRequest(r[2]);
   Skiff_FreeRequest(r[3]);
}

// Sockets of this process, from /proc.
size_t OpenSockets()
{
   size_t n = 0;
   DIR *dir = opendir("/proc/self/fd");
   if (dir == nullptr) {
      ADD_FAILURE() << "no /proc/self/fd";
      return 0;
   }
   // The entries "." and ".." drop out by themselves, as readlink fails on them, and the
   // descriptor opendir uses is a directory, not a socket.
   while (dirent *entry = readdir(dir)) {
      char target[64] = {0};
      std::string path = std::string("/proc/self/fd/") + entry->d_name;
      // readlink writes no terminator. The zeroed buffer and the byte held back from the size
      // guarantee one. The search from position 0 is a prefix test, matching targets such as
      // "socket:[12345]".
      if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
          std::string(target).rfind("socket:", 0) == 0) {
         n++;
      }
   }
   closedir(dir);
   return n;
}

TEST_F(CoreTest, ABurstLeavesNoIdleConnectionsBehind)
{
   UvHost host;
   // No limit per origin: the burst opens a connection per request.
   ASSERT_TRUE(Skiff_SetMaxOriginConnections(0));
   // Taken once the host runs but before any send, so sockets the host itself owns are part of the
   // baseline and only connections of transfers add to it.
   const size_t before = OpenSockets();
   constexpr int kBurst = 120;
   std::vector<Completion> done(kBurst);
   for (Completion &c : done) {
      // Each request is released as it completes, so the library holds none when the burst is
      // over, which is the condition for the connections to be closed.
      c.freeRequest = true;
      ASSERT_TRUE(Skiff_SendRequest(Get("/slow/hello.txt"), Complete, &c));
   }
   ASSERT_TRUE(host.RunUntil(
      [&] {
         for (const Completion &c : done) {
            if (c.calls == 0) {
               return false;
            }
         }
         return true;
      },
      30000));
   for (const Completion &c : done) {
      EXPECT_EQ(c.responseCode, 200);
   }
   // The burst ran on connections of its own...
   host.RunFor(200);
   // ... and none stays open once the library holds no request.
   EXPECT_LE(OpenSockets(), before + 1);

   // A request or two at a time keep their connection for the next.
   Completion first, second;
   // The check above allows zero or one connection left over. After this single request the count
   // must be exactly one more than the baseline, and it must stay there through the second
   // request, which therefore found the connection open.
   first.freeRequest = second.freeRequest = true;
   ASSERT_TRUE(Skiff_SendRequest(Get("/hello.txt"), Complete, &first));
   ASSERT_TRUE(host.RunUntil([&] { return first.calls > 0; }));
   host.RunFor(100);
   EXPECT_EQ(OpenSockets(), before + 1);
   ASSERT_TRUE(Skiff_SendRequest(Get("/hello.txt"), Complete, &second));
   ASSERT_TRUE(host.RunUntil([&] { return second.calls > 0; }));
   EXPECT_EQ(second.responseCode, 200);
   EXPECT_EQ(OpenSockets(), before + 1);
}

TEST_F(CoreTest, CancelARunningTransfer)
{
   UvHost host;
   Completion c;
   SkiffRequest *r = Get("/partial");
   ASSERT_TRUE(Skiff_SendRequest(r, Complete, &c));
   // Cancelling is only of interest once the response has begun. The location then sleeps for 30
   // seconds, so the transfer cannot end by itself first.
   ASSERT_TRUE(host.RunUntil([&] {
      SkiffRequestState s;
      Skiff_GetState(r, &s);
      return s == SKIFF_STATE_RECEIVING;
   }));
   Skiff_CancelRequest(r);
   SkiffRequestState state;
   // Read without turning the loop in between: the cancel takes effect before it returns.
   Skiff_GetState(r, &state);
   EXPECT_EQ(state, SKIFF_STATE_DONE);
   // Time for a late completion to show up; a cancelled request must not get one.
   host.RunFor(200);
   EXPECT_EQ(c.calls, 0);
   int32_t code = -1;
   EXPECT_TRUE(Skiff_GetResponseCode(r, &code)); // still answers
   EXPECT_EQ(code, 200);
   Skiff_CancelRequest(r); // twice: nothing changes
   Skiff_GetState(r, &state);
   EXPECT_EQ(state, SKIFF_STATE_DONE);
   Skiff_FreeRequest(r);
}

// A host that keeps the delivery callback back until the test runs it, so
// that the transfers of several turns end before it runs.
struct HeldDelivery {
   // The callbacks are plain functions, so the counts are static and shared by the rounds of the
   // test, which sets them back to zero for each round.
   static inline int registrations = 0;
   static inline int removals = 0;
   // Answers 0 for the delivery callback without handing it to the loop, so the library goes on as
   // if it were registered. Sockets and timers still reach the real loop, or the transfers would
   // not move.
   static int32_t SKIFF_CALL Register(uint32_t classSet, uint32_t flags, SkiffPollCallback cb,
                                      void *clientData, uint32_t kind, int64_t info, void *lock)
   {
      if (cb == SkiffDeliverCompletions) {
         registrations++;
         return 0;
      }
      return skiff_test::TestLoop::Register(classSet, flags, cb, clientData, kind, info, lock);
   }
   // Withdrawing the delivery callback is only counted: the loop never saw it registered, so it
   // must not be asked to remove it.
   static void SKIFF_CALL Remove(uint32_t classSet, uint32_t flags, SkiffPollCallback cb,
                                 void *clientData, uint32_t kind)
   {
      if (cb == SkiffDeliverCompletions) {
         removals++;
         return;
      }
      skiff_test::TestLoop::Remove(classSet, flags, cb, clientData, kind);
   }
};

// What the completion procedure of the first delivery does to the others.
enum class FirstDoes { Nothing, FreesTheLast, CancelsTheLast, ShutsDown };

// requests points to the test's own vector. Record edits it when a request is freed, so that the
// test does not free it a second time.
struct Delivery {
   FirstDoes first = FirstDoes::Nothing;
   std::vector<SkiffRequest *> *requests = nullptr;
   std::vector<SkiffRequest *> order;
};

void SKIFF_CALL Record(SkiffRequest *request, SkiffResponse *response, void *data)
{
   Delivery *d = static_cast<Delivery *>(data);
   EXPECT_EQ(response->errorCode, SKIFF_ERROR_NONE);
   Skiff_FreeResponse(response);
   d->order.push_back(request);
   // The request was pushed just before, so a size of 1 means this is the first delivery, the only
   // one that acts on the others.
   if (d->order.size() > 1) {
      return;
   }
   SkiffRequest *last = d->requests->back();
   switch (d->first) {
   case FirstDoes::Nothing:
      break;
   case FirstDoes::FreesTheLast:
      Skiff_FreeRequest(last);
      // The pointer is dead now; left in the vector, it would be freed again by the test's
      // clean-up.
      d->requests->pop_back();
      break;
   case FirstDoes::CancelsTheLast:
      // A cancelled request stays in the vector, because it still has to be freed.
      Skiff_CancelRequest(last);
      break;
   case FirstDoes::ShutsDown:
      Skiff_Shutdown();
      d->requests->clear(); // freed by the shutdown
      break;
   }
}

TEST_F(CoreTest, CompletionsOwedTogetherShareOneCallbackAndComeInOrder)
{
   for (FirstDoes first : {FirstDoes::Nothing, FirstDoes::FreesTheLast, FirstDoes::CancelsTheLast,
                           FirstDoes::ShutsDown}) {
      SCOPED_TRACE(static_cast<int>(first));
      skiff_test::TestLoop loop;
      ASSERT_TRUE(Skiff_Init(HeldDelivery::Register, HeldDelivery::Remove));
      HeldDelivery::registrations = HeldDelivery::removals = 0;
      std::vector<SkiffRequest *> requests;
      Delivery d;
      d.first = first;
      d.requests = &requests;
      for (int i = 0; i < 3; i++) {
         requests.push_back(Get("/hello.txt"));
         ASSERT_TRUE(Skiff_SendRequest(requests.back(), Record, &d));
      }
      // Every transfer ends while the one callback waits.
      ASSERT_TRUE(loop.RunUntil(
         [&] {
            int owed = 0;
            for (SkiffRequest *q = libraryState->deliveryHead; q != nullptr;
                 q = q->links.deliveryNext) {
               owed++;
            }
            return owed == 3;
         },
         5000));
      EXPECT_EQ(HeldDelivery::registrations, 1);
      // The transfers may end in another order than they were sent, so the expected order is taken
      // from the list. It is copied now because delivery, or a shutdown during it, changes the
      // list.
      std::vector<SkiffRequest *> queued;
      for (SkiffRequest *q = libraryState->deliveryHead; q != nullptr; q = q->links.deliveryNext) {
         queued.push_back(q);
      }
      // The last one owed is the one the first completion acts on.
      requests = queued;
      EXPECT_TRUE(d.order.empty());

      // The test plays the host and runs the callback once. That one call has to deliver
      // everything owed, and cope with the list changing under it.
      SkiffDeliverCompletions(SKIFF_DELIVERY_TIMER_DATA);

      // With A, B and C owed, Nothing expects A, B, C. Freeing or cancelling C during A's
      // completion leaves A, B. A shutdown during A's completion leaves A alone.
      std::vector<SkiffRequest *> expected(queued);
      if (first == FirstDoes::ShutsDown) {
         expected.resize(1);
      } else if (first != FirstDoes::Nothing) {
         expected.pop_back();
      }
      EXPECT_EQ(d.order, expected);
      // Nothing was left owed, so nothing was registered or withdrawn.
      EXPECT_EQ(HeldDelivery::registrations, 1);
      EXPECT_EQ(HeldDelivery::removals, 0);
      // After a shutdown from the completion there is no library state to look at and no request
      // left to free.
      if (first != FirstDoes::ShutsDown) {
         EXPECT_EQ(libraryState->deliveryHead, nullptr);
         for (SkiffRequest *q : requests) {
            SkiffRequestState state;
            Skiff_GetState(q, &state);
            EXPECT_EQ(state, SKIFF_STATE_DONE);
            Skiff_FreeRequest(q);
         }
         Skiff_Shutdown();
      }
      EXPECT_FALSE(Skiff_IsInited());
      EXPECT_EQ(loop.RegistrationCount(), 0u);
   }
}

TEST_F(CoreTest, CancelAfterTheEndWithdrawsTheDelivery)
{
   // The recording loop shows the moment between the end of the transfer
   // and its delivery: the delivery callback is registered, not yet run.
   skiff_test::TestLoop loop;
   ASSERT_TRUE(Skiff_Init(skiff_test::TestLoop::Register, skiff_test::TestLoop::Remove));
   Completion c;
   SkiffRequest *r = Get("/hello.txt");
   ASSERT_TRUE(Skiff_SendRequest(r, Complete, &c));
   ASSERT_TRUE(loop.RunUntil(
      [&] {
         return loop.IsRegistered(SKIFF_POLL_ONESHOT, SkiffDeliverCompletions,
                                  SKIFF_DELIVERY_TIMER_DATA, SKIFF_POLL_TIMER);
      },
      5000));
   SkiffRequestState state;
   Skiff_GetState(r, &state);
   EXPECT_EQ(state, SKIFF_STATE_RECEIVING); // the transfer's last state until delivery
   Skiff_CancelRequest(r);
   // The only completion owed: the callback goes with it.
   EXPECT_FALSE(loop.IsRegistered(SKIFF_POLL_ONESHOT, SkiffDeliverCompletions,
                                  SKIFF_DELIVERY_TIMER_DATA, SKIFF_POLL_TIMER));
   Skiff_GetState(r, &state);
   EXPECT_EQ(state, SKIFF_STATE_DONE);
   // The condition is never true, so the loop runs for the whole time and a completion that was
   // still under way would be seen.
   loop.RunUntil([] { return false; }, 200);
   EXPECT_EQ(c.calls, 0);
   Skiff_FreeRequest(r);
   Skiff_Shutdown();
   EXPECT_EQ(loop.RegistrationCount(), 0u);
}

TEST_F(CoreTest, FreeInsideTheCompletionAndShutdownWithTransfersInFlight)
{
   UvHost host;
   // Each Completion has its own allocation, so its address stays the same while the vector grows
   // between sends.
   std::vector<std::unique_ptr<Completion>> results;
   for (int i = 0; i < 5; i++) {
      results.push_back(std::make_unique<Completion>());
      results.back()->freeRequest = true;
      ASSERT_TRUE(Skiff_SendRequest(Get("/hello.txt"), Complete, results.back().get()));
   }
   // At 20 KB a second the 3 MiB file takes about 150 seconds, so these are sure to be in flight
   // at the shutdown. The test does not free them, since the shutdown does.
   Completion stalled[3];
   for (auto &s : stalled) {
      ASSERT_TRUE(Skiff_SendRequest(Get("/slow/big.bin"), Complete, &s));
   }
   ASSERT_TRUE(host.RunUntil([&] {
      for (auto &r : results) {
         if (r->calls == 0) return false;
      }
      return true;
   }));
   host.RunFor(100);
   // Shutdown frees the three running requests without a callback.
   host.Shutdown();
   host.RunFor(100);
   for (auto &s : stalled) {
      EXPECT_EQ(s.calls, 0);
   }
}

TEST_F(CoreTest, ShutdownFromInsideACompletion)
{
   UvHost host;
   Completion c, other;
   // Shuts the library down from within its own delivery, while the second request is still held
   // by the server. The delivery code must not touch library state once this returns.
   c.hook = [](SkiffRequest *, SkiffResponse *) { Skiff_Shutdown(); };
   ASSERT_TRUE(Skiff_SendRequest(Get("/hello.txt"), Complete, &c));
   ASSERT_TRUE(Skiff_SendRequest(Get("/stall"), Complete, &other));
   ASSERT_TRUE(host.RunUntil([&] { return c.calls > 0; }));
   EXPECT_FALSE(Skiff_IsInited());
   // Nothing may stay registered with the host's loop, or it would later call into a library that
   // has shut down.
   EXPECT_EQ(SkiffUv_RegistrationCount(), 0u);
   host.RunFor(100);
   EXPECT_EQ(other.calls, 0);
}

} // namespace
