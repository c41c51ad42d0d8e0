// Real transfers against nginx on every host: the library on each shipped
// adapter (and on the recording loop) for GET, POST, redirects, TLS, a
// throttled group, an inactivity limit, cancel, and shutdown in flight.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "hosts.h"
#include "nginx_server.h"
#include "support_util.h"
#include "test_certs.h"

namespace skiff_test {
namespace {

using Clock = std::chrono::steady_clock;

// Sends requests through the library on one type of host loop after another and checks what comes
// back. The fixture starts one nginx per host type, initialises the library with that host's
// Register and Remove, and lets the tests turn its loop. Done copies a response into the Result
// given at send time, then frees response and request, so a Result has to outlive its transfer.
// Tests turn the loop until a Result changes or nothing is registered, and after shutdown the
// host's registration count must be zero.
struct Result {
   int calls = 0;
   SkiffErrorCode errorCode = 0;
   int32_t status = 0;
   std::string content;
   std::string url;
   Clock::time_point at;
};

void SKIFF_CALL Done(SkiffRequest *request, SkiffResponse *response, void *data)
{
   auto *r = static_cast<Result *>(data);
   r->calls++;
   r->errorCode = response->errorCode;
   r->status = response->responseCode;
   r->content = response->content;
   r->url = response->effectiveURL ? response->effectiveURL : "";
   r->at = Clock::now();
   // The copies above come first, because the response must not be read once it is freed.
   Skiff_FreeResponse(response);
   Skiff_FreeRequest(request);
}

const std::string kSmall = "a small file\n";
constexpr uint64_t kThrottledSize = 2 << 20;
constexpr uint64_t kLimit = 1 << 20; // bytes per second

// The host member is built before SetUp and destroyed after TearDown, so its loop is alive for
// both Skiff_Init and Skiff_Shutdown. The static server exists once per H, not once for the whole
// program.
template <typename H>
class HostTransfers : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      const TestCerts &certs = TestCerts::get();
      server = new Nginx(NginxConfig()
                            .standardLocations()
                            .file("small.txt", kSmall)
                            .file("throttled.txt", std::string(kThrottledSize, 't'))
                            .tls(certs.serverCert, certs.serverKey));
   }
   static void TearDownTestSuite()
   {
      delete server;
      server = nullptr;
   }
   void SetUp() override
   {
      // Cleared before Skiff_Init, so the library does not start with a value inherited from the
      // environment.
      unsetenv("NORVALE_HTTPSPROXY");
      ASSERT_TRUE(Skiff_Init(H::Register, H::Remove));
   }
   void TearDown() override
   {
      // The in-flight shutdown test has already shut down, hence the check. Count is read
      // afterwards, since registrations may still be held until then.
      if (Skiff_IsInited()) Skiff_Shutdown();
      EXPECT_EQ(host.Count(), 0u) << "registrations left after shutdown";
   }

   SkiffRequest *Get(const std::string &url)
   {
      return Skiff_CreateRequest(url.c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
   }
   bool RunUntil(const std::function<bool()> &done, int timeoutMs = 10000)
   {
      return RunHostUntil(host, done, timeoutMs);
   }
   void RunFor(int ms) { RunHostFor(host, ms); }

   static Nginx *server;
   H host;
};

template <typename H>
Nginx *HostTransfers<H>::server = nullptr;

TYPED_TEST_SUITE(HostTransfers, ContractHosts, HostNames);

TYPED_TEST(HostTransfers, GetPostRedirectsAndTlsAtOnceThenTheLoopReturns)
{
   Nginx &s = *this->server;
   const std::string body(100000, 'p');
   // Sized once: Done writes through &results[i] later, and growing the vector would leave those
   // pointers dangling. The order matches requests and expected.
   std::vector<Result> results(4);
   SkiffRequest *requests[] = {
      this->Get(s.url("/small.txt")),
      Skiff_CreateRequest(s.url("/echo").c_str(), SKIFF_METHOD_POST, nullptr,
                          "Expect:", body.c_str()),
      this->Get(s.url("/chain/3")),
      Skiff_CreateRequestWithSSL(s.tlsUrl("/small.txt").c_str(), SKIFF_METHOD_GET, nullptr, nullptr,
                                 "", TestCerts::get().caFile.c_str(), nullptr),
   };
   for (size_t i = 0; i < results.size(); i++) {
      ASSERT_NE(requests[i], nullptr);
      ASSERT_TRUE(Skiff_SendRequest(requests[i], Done, &results[i]));
   }
   // The loop's own run returns once every request is delivered and freed:
   // the library has removed everything it registered.
   this->host.RunDry();
   EXPECT_EQ(this->host.Count(), 0u);
   // The redirect chain must report /hello.txt, where it ends, and not the URL that was asked for;
   // the other rows keep their own URL.
   const struct {
      std::string content, url;
   } expected[] = {
      {kSmall, s.url("/small.txt")},
      {body, s.url("/echo")},
      {"Hello from nginx\n", s.url("/hello.txt")},
      {kSmall, s.tlsUrl("/small.txt")},
   };
   for (size_t i = 0; i < results.size(); i++) {
      SCOPED_TRACE(expected[i].url);
      EXPECT_EQ(results[i].calls, 1);
      EXPECT_EQ(results[i].errorCode, SKIFF_ERROR_NONE);
      EXPECT_EQ(results[i].status, 200);
      EXPECT_EQ(results[i].content, expected[i].content);
      EXPECT_EQ(results[i].url, expected[i].url);
   }
}

TYPED_TEST(HostTransfers, AThrottledGroupHoldsItsRate)
{
   SkiffBandwidthGroup *group = Skiff_CreateBandwidthGroup(0, kLimit);
   SkiffRequest *r = this->Get(this->server->url("/throttled.txt"));
   // Joined before the send, so the transfer is in the group from its start.
   ASSERT_TRUE(Skiff_AddRequestToBandwidthGroup(group, r));
   Result result;
   const auto start = Clock::now();
   ASSERT_TRUE(Skiff_SendRequest(r, Done, &result));
   ASSERT_TRUE(this->RunUntil([&] { return result.calls > 0; }, 20000));
   EXPECT_EQ(result.errorCode, SKIFF_ERROR_NONE);
   // Compared inside EXPECT_TRUE so that a mismatch prints a size rather than two strings of 2
   // MiB.
   EXPECT_TRUE(result.content == std::string(kThrottledSize, 't'))
      << result.content.size() << " bytes";
   // 2 s at the limit; half of that leaves room for the first burst.
   EXPECT_GE(std::chrono::duration<double>(result.at - start).count(),
             0.5 * kThrottledSize / kLimit);
   // Done has freed the request by now, so the group is deleted after its member.
   Skiff_DeleteBandwidthGroup(group);
}

TYPED_TEST(HostTransfers, AnInactivityLimitEndsAStalledTransfer)
{
   SkiffRequest *r = this->Get(this->server->url("/stall/body"));
   Skiff_SetInactivityTimeout(r, SKIFF_STATE_RECEIVING, 1);
   Result result;
   const auto start = Clock::now();
   ASSERT_TRUE(Skiff_SendRequest(r, Done, &result));
   // The wait allows 15 s for a limit of 1 s. The elapsed time is checked from below only, because
   // a busy machine can make the timeout late.
   ASSERT_TRUE(this->RunUntil([&] { return result.calls > 0; }, 15000));
   EXPECT_EQ(result.errorCode, SKIFF_ERROR_INACTIVITY_TIMEOUT);
   EXPECT_GE(Clock::now() - start, std::chrono::seconds(1));
}

TYPED_TEST(HostTransfers, CancelStopsATransferAndLeavesNothingRegistered)
{
   SkiffRequest *r = this->Get(this->server->url("/stall/body"));
   Result cancelled;
   ASSERT_TRUE(Skiff_SendRequest(r, Done, &cancelled));
   // Waiting for RECEIVING makes the cancel hit a transfer that is under way rather than one still
   // connecting.
   ASSERT_TRUE(this->RunUntil([&] {
      SkiffRequestState state = SKIFF_STATE_IDLE;
      Skiff_GetState(r, &state);
      return state == SKIFF_STATE_RECEIVING;
   }));
   Skiff_CancelRequest(r);
   // Done frees a request when it is called, and this one must get no completion, so the test
   // frees it here.
   Skiff_FreeRequest(r);
   // Another request still completes, and then the loop runs dry.
   Result other;
   ASSERT_TRUE(Skiff_SendRequest(this->Get(this->server->url("/small.txt")), Done, &other));
   this->host.RunDry();
   EXPECT_EQ(cancelled.calls, 0);
   EXPECT_EQ(other.calls, 1);
   EXPECT_EQ(other.content, kSmall);
   EXPECT_EQ(this->host.Count(), 0u);
}

TYPED_TEST(HostTransfers, ShutdownInFlightRemovesEverything)
{
   std::vector<Result> results(3);
   const std::string paths[] = {"/stall/body", "/stall/headers", "/slow/throttled.txt?rate=10000"};
   for (size_t i = 0; i < results.size(); i++) {
      SkiffRequest *r = this->Get(this->server->url(paths[i]));
      // Far longer than the 300 ms run below, so this limit cannot end a transfer before the
      // shutdown does.
      Skiff_SetInactivityTimeout(r, SKIFF_STATE_RECEIVING, 30);
      ASSERT_TRUE(Skiff_SendRequest(r, Done, &results[i]));
   }
   this->RunFor(300);
   EXPECT_GT(this->host.Count(), 0u);
   Skiff_Shutdown();
   EXPECT_EQ(this->host.Count(), 0u);
   // Turns the loop once more so that a callback left behind by the shutdown would get its chance
   // to run and show up in calls.
   this->RunFor(50);
   for (const auto &r : results) EXPECT_EQ(r.calls, 0);
}

} // namespace
} // namespace skiff_test
