// What a request costs the host: the register and remove calls and the
// callbacks of whole GETs against a real server, per request once the
// connection is up, with the caller keeping N in flight or sending all at
// once under the cap.  The library never removes what it knows is not
// registered.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/internal.h"
#include "host_fixture.h"
#include "nginx_server.h"
#include "test_loop.h"

namespace {

using skiff_test::HostCall;
using skiff_test::Nginx;
using skiff_test::NginxConfig;
using skiff_test::TestLoop;

struct Counts {
   uint64_t registrations = 0, removals = 0, absentRemovals = 0, callbacks = 0;
};

class RequestCalls : public skiff_test::HostFixture {
protected:
   static void SetUpTestSuite()
   {
      server = std::make_unique<Nginx>(NginxConfig().file("small.txt", "twelve bytes"));
   }
   static void TearDownTestSuite() { server.reset(); }

   // Runs `total` GETs, `inFlight` sent at first and each completion
   // sending the next; counts the host's calls from request `warm` on.
   Counts Run(uint32_t total, uint32_t inFlight, uint32_t warm)
   {
      url = server->url("/small.txt");
      left = total;
      for (uint32_t i = 0; i < inFlight; i++) {
         SendOne();
      }
      Counts counts;
      size_t first = 0;
      uint64_t absentBefore = 0, callbacksBefore = 0;
      bool counting = false;
      bool done = loop.RunUntil(
         [&] {
            if (!counting && delivered >= warm) {
               counting = true;
               first = loop.calls.size();
               absentBefore = loop.absentRemovals;
               callbacksBefore = loop.callbacksRun;
            }
            return delivered == total;
         },
         20000);
      EXPECT_TRUE(done) << delivered << " of " << total << " delivered";
      EXPECT_EQ(failures, 0u);
      for (size_t i = first; i < loop.calls.size(); i++) {
         (loop.calls[i].isRegister ? counts.registrations : counts.removals)++;
      }
      counts.absentRemovals = loop.absentRemovals - absentBefore;
      counts.callbacks = loop.callbacksRun - callbacksBefore;
      return counts;
   }

   void SendOne()
   {
      if (left == 0) {
         return;
      }
      left--;
      SkiffRequest *request =
         Skiff_CreateRequest(url.c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
      ASSERT_NE(request, nullptr);
      ASSERT_TRUE(Skiff_SendRequest(request, Done, this));
   }

   static void SKIFF_CALL Done(SkiffRequest *request, SkiffResponse *response, void *data)
   {
      RequestCalls *self = static_cast<RequestCalls *>(data);
      if (response->errorCode != SKIFF_ERROR_NONE || response->responseCode != 200 ||
          std::string(response->content) != "twelve bytes") {
         self->failures++;
      }
      self->delivered++;
      Skiff_FreeResponse(response);
      Skiff_FreeRequest(request);
      self->SendOne();
   }

   static void Report(const char *what, const Counts &c, uint32_t requests)
   {
      printf("%s: per request %.2f registrations, %.2f removals (%.2f of nothing), "
             "%.2f callbacks\n",
             what, double(c.registrations) / requests, double(c.removals) / requests,
             double(c.absentRemovals) / requests, double(c.callbacks) / requests);
   }

   static inline std::unique_ptr<Nginx> server;
   std::string url;
   uint32_t left = 0, delivered = 0, failures = 0;
};

TEST_F(RequestCalls, KeptInFlightNothingRemovedThatIsNotRegistered)
{
   for (uint32_t inFlight : {1u, 10u}) {
      SCOPED_TRACE(inFlight);
      delivered = 0;
      const uint32_t warm = 2 * inFlight, total = warm + 40 * inFlight;
      Counts c = Run(total, inFlight, warm);
      Report(inFlight == 1 ? "1 in flight" : "10 in flight", c, total - warm);
      EXPECT_EQ(c.absentRemovals, 0u);
   }
}

TEST_F(RequestCalls, AllSentAtOnceUnderTheCapNothingRemovedThatIsNotRegistered)
{
   Skiff_Shutdown();
   const uint32_t cap = 40, total = 400;
   ASSERT_TRUE(Skiff_InitEx(TestLoop::Register, TestLoop::Remove, cap));
   ASSERT_TRUE(Skiff_SetMaxOriginConnections(0)); // the cap alone
   loop.ClearCalls();
   Counts c = Run(total, total, 2 * cap);
   Report("400 sent at once, cap 40", c, total - 2 * cap);
   EXPECT_EQ(c.absentRemovals, 0u);
   // Every handle of a turn's finished requests is kept for the queued
   // ones that start next: as many as can run at once.
   EXPECT_EQ(libraryState->numIdleHandles, cap);
}

} // namespace
