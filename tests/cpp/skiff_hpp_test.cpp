// The C++ layer of skiff.hpp on a real loop against nginx: owners free
// what they hold (also from inside a completion, and after a shutdown),
// callables receive completions and progress, failures arrive as values.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_capture.h"
#include "nginx_server.h"
#include "skiff.hpp"
#include "support_util.h"
#include "uv_host.h"

namespace {

using skiff_test::Nginx;
using skiff_test::NginxConfig;

// Drives the C++ owners of skiff.hpp over a real libuv loop against one nginx server that the
// whole suite shares. Each test gets a fresh loop, attached before the test makes its
// skiff::Library and detached after that local library is gone. A test sends its requests, turns
// the loop, and then checks what the callables wrote into its locals by reference. Those locals
// must therefore outlive the loop's run.
class SkiffHpp : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      // nul.bin passes its length of 4 because a std::string built from the bare literal would
      // stop at the first NUL and hold just "a". big.bin is 1 << 20 = 1,048,576 bytes.
      server = new Nginx(NginxConfig()
                            .standardLocations()
                            .file("ten.txt", "0123456789")
                            .file("big.bin", std::string(1 << 20, 'b'))
                            .file("nul.bin", std::string("a\0b\0", 4)));
   }
   static void TearDownTestSuite()
   {
      delete server;
      server = nullptr;
   }
   void SetUp() override
   {
      uv_loop_init(&loop);
      // A fatal failure here makes GoogleTest skip the test body, so no test runs on a loop that
      // was not attached.
      ASSERT_TRUE(SkiffUv_Attach(&loop));
   }
   void TearDown() override
   {
      // Detach comes before the close, since uv_loop_close refuses with UV_EBUSY a loop that still
      // has open handles.
      SkiffUv_Detach();
      uv_loop_close(&loop);
   }
   // UV_RUN_DEFAULT returns once no active, referenced handle or request remains. A registration
   // left behind would keep it running, so the return is itself part of what the tests check.
   void Run() { uv_run(&loop, UV_RUN_DEFAULT); }

   static Nginx *server;
   uv_loop_t loop;
};

Nginx *SkiffHpp::server = nullptr;

TEST_F(SkiffHpp, CompletionAndProgressReachTheirCallables)
{
   // Declared first, so destroyed last: the requests and the kept response below are released
   // while the library is still up.
   skiff::Library library(SkiffUv_Register, SkiffUv_Remove);
   ASSERT_TRUE(library);
   // Held by pointer so that the completion can destroy the owner and the test can see afterwards
   // that it is null.
   auto get = std::make_unique<skiff::Request>(skiff::Request::Create(server->url("/ten.txt")));
   ASSERT_TRUE(*get);
   std::string received;
   int completions = 0;
   skiff::Response kept;
   ASSERT_TRUE(get->Send(
      [&](skiff::Response response) {
         completions++;
         // The request is questioned before the reset below, because get is null from then on.
         EXPECT_EQ(get->GetState(), SKIFF_STATE_DONE);
         EXPECT_EQ(get->ResponseCode(), 200);
         EXPECT_FALSE(get->ResponseHeaders().empty());
         get.reset(); // the completion may free its own request
         // Runs after the request is gone, so both the response and this callable with its
         // captured references have to outlast the request.
         kept = std::move(response);
      },
      0, {},
      [&](const skiff::Progress &p) {
         received.append(p.data);
         return true;
      }));

   skiff::Source body = skiff::Source::String("posted body");
   skiff::Request post = skiff::Request::CreateEx(server->url("/echo"), SKIFF_METHOD_POST, &body);
   ASSERT_TRUE(post.AppendHeader("Expect:"));
   std::string echoed;
   // Copies the text out, because the response is the callable's own parameter and ends when it
   // returns.
   ASSERT_TRUE(post.Send([&](skiff::Response r) { echoed = std::string(r.content()); }));
   Run();
   EXPECT_EQ(completions, 1);
   EXPECT_EQ(get, nullptr);
   ASSERT_TRUE(kept);
   EXPECT_FALSE(kept.error());
   EXPECT_EQ(kept.status(), 200);
   EXPECT_EQ(kept.content(), "0123456789");
   EXPECT_EQ(kept.effectiveUrl(), server->url("/ten.txt"));
   EXPECT_EQ(received, "0123456789");
   EXPECT_EQ(echoed, "posted body");
   // A finished request is not sent again: refused as a value.
   EXPECT_FALSE(post.Send([](skiff::Response) {}));
}

TEST_F(SkiffHpp, AProgressCallableMayDestroyItsOwnRequest)
{
   skiff::Library library(SkiffUv_Register, SkiffUv_Remove);
   auto r = std::make_unique<skiff::Request>(skiff::Request::Create(server->url("/stall/body")));
   int offers = 0, completions = 0;
   std::string seen;
   ASSERT_TRUE(r->Send([&](skiff::Response) { completions++; }, 0, {},
                       [&, keep = std::string("captured state")](const skiff::Progress &p) {
                          offers++;
                          r.reset();   // frees the request from inside libcurl
                          seen = keep; // the callable and its captures are still alive
                          (void)p;
                          return true;
                       }));
   Run(); // returns: the freed request leaves nothing registered
   // One offer and no completion: returning true after the reset does not revive the request, and
   // destroying it is not reported as an ending.
   EXPECT_EQ(offers, 1);
   EXPECT_EQ(completions, 0);
   EXPECT_EQ(seen, "captured state");
   EXPECT_EQ(SkiffUv_RegistrationCount(), 0u);
}

// A throw from each kind of callable, beside a request that must not
// notice: the exception stops at the header's trampoline, is logged, and
// the throwing request ends once; the library stays usable.
TEST_F(SkiffHpp, AThrowingCallableEndsOnlyItsRequest)
{
   enum class Kind { Completion, SendProgress, RecvProgress, RecvProgressAfterReset };
   struct Case {
      const char *name;
      Kind kind;
      const char *logged;
   } cases[] = {
      {"completion", Kind::Completion, "skiff.hpp: the completion threw: boom"},
      {"send progress", Kind::SendProgress, "skiff.hpp: the send progress callable threw: boom"},
      {"receive progress", Kind::RecvProgress,
       "skiff.hpp: the receive progress callable threw: an exception not derived from "
       "std::exception"},
      {"receive progress, its request destroyed first", Kind::RecvProgressAfterReset,
       "skiff.hpp: the receive progress callable threw: boom"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // A new capture for each case, so the count of 1 below cannot include a message from an
      // earlier one. It is declared before the library and so also outlives the shutdown.
      skiff_test::LogCapture log;
      skiff::Library library(SkiffUv_Register, SkiffUv_Remove);
      ASSERT_TRUE(library);
      // The bystander shares the loop and the callback passes.
      skiff::Request other = skiff::Request::Create(server->url("/big.bin"));
      size_t otherBytes = 0;
      int otherCompletions = 0;
      ASSERT_TRUE(other.Send([&](skiff::Response response) {
         otherCompletions++;
         EXPECT_FALSE(response.error()) << response.error().Text();
         otherBytes = response.content().size();
      }));

      // 256 << 10 = 262,144 bytes, enough for the send progress callable to be called a second
      // time, which is when it throws.
      const std::string body(256 << 10, 'p');
      skiff::Source source = skiff::Source::String(body);
      // The receive cases fetch big.bin because they too need a second progress call. The
      // completion case has no progress callable, so ten.txt will do.
      auto r = std::make_unique<skiff::Request>(
         c.kind == Kind::SendProgress
            ? skiff::Request::CreateEx(server->url("/echo"), SKIFF_METHOD_POST, &source)
            : skiff::Request::Create(
                 server->url(c.kind == Kind::Completion ? "/ten.txt" : "/big.bin")));
      int completions = 0, calls = 0;
      skiff::Error error;
      auto progress = [&](const skiff::Progress &) -> bool {
         // The first call returns true and the second throws, so the exception strikes a transfer
         // already under way. A final count of 2 shows that no call followed the throw.
         if (++calls == 2) {
            if (c.kind == Kind::RecvProgress) {
               // An int has no what(), so this case reaches the log text for exceptions not
               // derived from std::exception.
               throw 42;
            }
            if (c.kind == Kind::RecvProgressAfterReset) {
               // Falls through to the throw below, so the exception leaves a callable whose
               // request has already been destroyed.
               r.reset();
            }
            throw std::runtime_error("boom");
         }
         return true;
      };
      ASSERT_TRUE(r->Send(
         [&](skiff::Response response) {
            completions++;
            // Stored before the possible throw, so the check after the run sees the error even in
            // the completion case.
            error = response.error();
            if (c.kind == Kind::Completion) {
               throw std::runtime_error("boom");
            }
         },
         0, c.kind == Kind::SendProgress ? skiff::Request::ProgressFn(progress) : nullptr,
         c.kind == Kind::RecvProgress || c.kind == Kind::RecvProgressAfterReset
            ? skiff::Request::ProgressFn(progress)
            : nullptr));
      Run(); // returns: nothing is left registered
      EXPECT_EQ(SkiffUv_RegistrationCount(), 0u);
      EXPECT_EQ(log.Count(c.logged), 1u) << log.All();
      // A throwing completion comes after the transfer has ended, so its error stays empty. A
      // throwing progress callable stops the transfer, which then completes once with
      // SKIFF_ERROR_ABORTED.
      switch (c.kind) {
      case Kind::Completion:
         EXPECT_EQ(completions, 1);
         EXPECT_FALSE(error);
         break;
      case Kind::SendProgress:
      case Kind::RecvProgress:
         EXPECT_EQ(calls, 2) << "called again after it threw";
         EXPECT_EQ(completions, 1);
         EXPECT_EQ(error.code(), SKIFF_ERROR_ABORTED);
         EXPECT_TRUE(log.Contains("Skiff: Request 0x")) << log.All();
         break;
      case Kind::RecvProgressAfterReset:
         EXPECT_EQ(calls, 2);
         EXPECT_EQ(completions, 0); // freed by its owner: no completion
         break;
      }
      EXPECT_EQ(otherCompletions, 1);
      EXPECT_EQ(otherBytes, 1u << 20);
      // Later requests work.
      skiff::Request later = skiff::Request::Create(server->url("/ten.txt"));
      std::string content;
      ASSERT_TRUE(later.Send([&](skiff::Response response) { content = response.content(); }));
      Run();
      EXPECT_EQ(content, "0123456789");
   }
}

TEST_F(SkiffHpp, FailuresAreValues)
{
   skiff::Library library(SkiffUv_Register, SkiffUv_Remove);
   // Made while the first library is still alive; the refusal shows as an owner that tests false.
   skiff::Library second(SkiffUv_Register, SkiffUv_Remove);
   EXPECT_FALSE(second) << "the library is initialised once";

   // 99 is refused as a method, which leaves an empty owner. Sending through it returns false and
   // does not crash.
   skiff::Request bad = skiff::Request::Create(server->url("/"), 99);
   EXPECT_FALSE(bad);
   EXPECT_FALSE(bad.Send([](skiff::Response) {}));

   skiff_test::RefusingPort closed;
   const std::string refused = closed.url();
   skiff::Request r = skiff::Request::Create(refused);
   skiff::Error error;
   std::string detail;
   // Send itself succeeds here: a refused connection is known only once the loop runs, so it
   // arrives through the completion.
   ASSERT_TRUE(r.Send([&](skiff::Response response) {
      error = response.error();
      detail = std::string(response.errorDetail());
   }));
   Run();
   EXPECT_FALSE(detail.empty());
   EXPECT_TRUE(error);
   EXPECT_EQ(error, skiff::Error(SKIFF_ERROR_COULDNT_CONNECT));
   EXPECT_STREQ(error.Text(), Skiff_ErrorText(SKIFF_ERROR_COULDNT_CONNECT));
}

TEST_F(SkiffHpp, ExtensionsReachTheRequestAndTheResponse)
{
   skiff::Library library(SkiffUv_Register, SkiffUv_Remove);
   struct Result {
      skiff::Response response;
      std::optional<SkiffTransferTiming> timing;
   };
   // Sized before any send, one slot for each of the four requests, so the callables can write by
   // index without the vector growing.
   std::vector<Result> results(4);
   std::vector<skiff::Request> requests;
   requests.push_back(skiff::Request::Create(server->url("/nul.bin")));
   requests.push_back(skiff::Request::Create(server->url("/method")));
   EXPECT_TRUE(requests.back().SetCustomMethod("PATCH"));
   // A refused method leaves the earlier one in place: the server still echoes PATCH below.
   EXPECT_FALSE(requests.back().SetCustomMethod("NOT A TOKEN"));
   requests.push_back(skiff::Request::Create(server->url("/redirect/302")));
   // With redirects off, the 302 itself is the final response.
   requests.back().SetRedirects(false);
   requests.push_back(skiff::Request::Create(server->url("/ten.txt")));
   EXPECT_FALSE(requests.back().SetHttpVersion(99));
   EXPECT_TRUE(requests.back().SetHttpVersion(SKIFF_HTTP_VERSION_1_1));
   for (size_t i = 0; i < requests.size(); i++) {
      // i is captured by value because the loop variable changes and ends before the callables
      // run. The vectors are captured by reference, so requests must keep its elements until Run
      // returns.
      ASSERT_TRUE(requests[i].Send([&, i](skiff::Response r) {
         results[i].response = std::move(r);
         results[i].timing = requests[i].Timing();
      }));
   }
   Run();
   // The view is given its length of 4; built from the bare literal it would end at the first NUL
   // and compare one byte.
   EXPECT_EQ(results[0].response.content(), std::string_view("a\0b\0", 4)) << "every byte";
   EXPECT_EQ(results[1].response.content(), "PATCH");
   EXPECT_EQ(results[2].response.status(), 302);
   EXPECT_EQ(results[3].response.httpVersion(), SKIFF_HTTP_VERSION_1_1);
   for (const auto &r : results) {
      EXPECT_FALSE(r.response.error());
      EXPECT_TRUE(r.response.errorDetail().empty());
      ASSERT_TRUE(r.timing);
      EXPECT_GT(r.timing->total, 0u);
   }
   EXPECT_FALSE(skiff::Request::Create(server->url("/")).Timing()) << "never started";
}

TEST_F(SkiffHpp, OwnersOutlivingTheLibraryOrCancelledNeverCallOrFreeTwice)
{
   // Declared outside the block below, so these owners, the group and the jar are destroyed after
   // the library has shut down.
   skiff::Request sent, unsent, cancelled;
   skiff::BandwidthGroup group(0, 1 << 20);
   skiff::CookieJar jar = skiff::CookieJar::InMemory();
   ASSERT_TRUE(jar);
   int calls = 0;
   {
      skiff::Library library(SkiffUv_Register, SkiffUv_Remove);
      sent = skiff::Request::Create(server->url("/stall/body"), SKIFF_METHOD_GET, "", jar.get());
      unsent = skiff::Request::Create(server->url("/ten.txt"));
      cancelled = skiff::Request::Create(server->url("/ten.txt"));
      ASSERT_TRUE(group.Add(sent));
      ASSERT_TRUE(sent.Send([&](skiff::Response) { calls++; }));
      ASSERT_TRUE(cancelled.Send([&](skiff::Response) { calls++; }));
      cancelled.Cancel();
      // UV_RUN_NOWAIT polls without blocking, so the test moves on even while sent is still in
      // progress; a default run could wait on it.
      for (int i = 0; i < 20; i++) uv_run(&loop, UV_RUN_NOWAIT);
      // Moves the handle out and back: the emptied owner tests false, the new one still reaches
      // the request, and at shutdown one owner holds it.
      skiff::Request moved = std::move(cancelled);
      EXPECT_FALSE(cancelled);
      EXPECT_EQ(moved.GetState(), SKIFF_STATE_DONE);
      cancelled = std::move(moved);
   } // Skiff_Shutdown frees `sent` and `cancelled`; their owners know it
   // Neither the cancel nor the shutdown with a transfer pending calls a completion.
   EXPECT_EQ(calls, 0);
   EXPECT_EQ(SkiffUv_RegistrationCount(), 0u);
   EXPECT_TRUE(unsent); // never sent: still the caller's, freed by its owner
}

} // namespace
