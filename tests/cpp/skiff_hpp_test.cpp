// The C++ layer of skiff.hpp on a real loop against nginx: owners free
// what they hold (also from inside a completion, and after a shutdown),
// callables receive completions and progress, failures arrive as values.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "nginx_server.h"
#include "skiff.hpp"
#include "support_util.h"
#include "uv_host.h"

namespace {

using skiff_test::Nginx;
using skiff_test::NginxConfig;

class SkiffHpp : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      server = new Nginx(NginxConfig().standardLocations().file("ten.txt", "0123456789"));
   }
   static void TearDownTestSuite()
   {
      delete server;
      server = nullptr;
   }
   void SetUp() override
   {
      uv_loop_init(&loop);
      ASSERT_TRUE(SkiffUv_Attach(&loop));
   }
   void TearDown() override
   {
      SkiffUv_Detach();
      uv_loop_close(&loop);
   }
   void Run() { uv_run(&loop, UV_RUN_DEFAULT); }

   static Nginx *server;
   uv_loop_t loop;
};

Nginx *SkiffHpp::server = nullptr;

TEST_F(SkiffHpp, CompletionAndProgressReachTheirCallables)
{
   skiff::Library library(SkiffUv_Register, SkiffUv_Remove);
   ASSERT_TRUE(library);
   auto get = std::make_unique<skiff::Request>(skiff::Request::Create(server->url("/ten.txt")));
   ASSERT_TRUE(*get);
   std::string received;
   int completions = 0;
   skiff::Response kept;
   ASSERT_TRUE(get->Send(
      [&](skiff::Response response) {
         completions++;
         EXPECT_EQ(get->GetState(), SKIFF_STATE_DONE);
         EXPECT_EQ(get->ResponseCode(), 200);
         EXPECT_FALSE(get->ResponseHeaders().empty());
         get.reset(); // the completion may free its own request
         kept = std::move(response);
      },
      0, {},
      [&](const skiff::Progress &p) {
         received.append(p.data);
         return true;
      }));

   skiff::Source body = skiff::Source::String("posted body");
   skiff::Request post =
      skiff::Request::CreateEx(server->url("/echo"), SKIFF_METHOD_POST, &body);
   ASSERT_TRUE(post.AppendHeader("Expect:"));
   std::string echoed;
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

TEST_F(SkiffHpp, FailuresAreValues)
{
   skiff::Library library(SkiffUv_Register, SkiffUv_Remove);
   skiff::Library second(SkiffUv_Register, SkiffUv_Remove);
   EXPECT_FALSE(second) << "the library is initialised once";

   skiff::Request bad = skiff::Request::Create(server->url("/"), 99);
   EXPECT_FALSE(bad);
   EXPECT_FALSE(bad.Send([](skiff::Response) {}));

   const std::string refused = "http://127.0.0.1:" + std::to_string(skiff_test::freePort()) + "/";
   skiff::Request r = skiff::Request::Create(refused);
   skiff::Error error;
   ASSERT_TRUE(r.Send([&](skiff::Response response) { error = response.error(); }));
   Run();
   EXPECT_TRUE(error);
   EXPECT_EQ(error, skiff::Error(SKIFF_ERROR_COULDNT_CONNECT));
}

TEST_F(SkiffHpp, OwnersOutlivingTheLibraryOrCancelledNeverCallOrFreeTwice)
{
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
      for (int i = 0; i < 20; i++) uv_run(&loop, UV_RUN_NOWAIT);
      skiff::Request moved = std::move(cancelled);
      EXPECT_FALSE(cancelled);
      EXPECT_EQ(moved.GetState(), SKIFF_STATE_DONE);
      cancelled = std::move(moved);
   } // Skiff_Shutdown frees `sent` and `cancelled`; their owners know it
   EXPECT_EQ(calls, 0);
   EXPECT_EQ(SkiffUv_RegistrationCount(), 0u);
   EXPECT_TRUE(unsent); // never sent: still the caller's, freed by its owner
}

} // namespace
