// Allocation failures: the Nth allocation fails, for every N in turn, in
// the adapters' register and remove calls (operator new, on every shipped
// host) and in libcurl while it runs transfers against nginx (its memory
// functions, on libuv).  Whatever fails, no process crashes or aborts,
// every request that was sent ends exactly once, a refused registration
// holds nothing, and the library works afterwards.  The library's own
// allocations are not failed: they end the process by design (skiff.h,
// "Memory").
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fail_nth.h"
#include "hosts.h"
#include "nginx_server.h"

namespace {

using skiff_test::adapterAllocs;
using skiff_test::adapterArmed;
using skiff_test::curlAllocs;
using skiff_test::curlArmed;

bool CurlAllow()
{
   return !curlArmed || curlAllocs.Allow();
}
void *CurlMalloc(size_t n)
{
   return CurlAllow() ? std::malloc(n) : nullptr;
}
void *CurlCalloc(size_t n, size_t size)
{
   return CurlAllow() ? std::calloc(n, size) : nullptr;
}
void *CurlRealloc(void *p, size_t n)
{
   return CurlAllow() ? std::realloc(p, n) : nullptr;
}
char *CurlStrdup(const char *s)
{
   return CurlAllow() ? strdup(s) : nullptr;
}
void CurlFree(void *p)
{
   std::free(p);
}

// libcurl takes these before anything initialises it, and keeps them
// while the library's own init and cleanup come and go around them.
class CurlMemory : public ::testing::Environment {
public:
   void SetUp() override
   {
      ASSERT_EQ(curl_global_init_mem(CURL_GLOBAL_ALL, CurlMalloc, CurlFree, CurlRealloc, CurlStrdup,
                                     CurlCalloc),
                CURLE_OK);
   }
   void TearDown() override { curl_global_cleanup(); }
};
const auto *const curlMemory = ::testing::AddGlobalTestEnvironment(new CurlMemory);

} // namespace

namespace skiff_test {
namespace {

struct Ending {
   int calls = 0;
   SkiffErrorCode code = 0;
   std::string content;
};

void SKIFF_CALL Ended(SkiffRequest *, SkiffResponse *response, void *data)
{
   auto *e = static_cast<Ending *>(data);
   e->calls++;
   e->code = response->errorCode;
   e->content.assign(response->content, response->contentSize);
   Skiff_FreeResponse(response);
}

Nginx *server = nullptr;
const std::string kBig(256 << 10, 'g');

class Server : public ::testing::Environment {
public:
   void SetUp() override
   {
      server = new Nginx(
         NginxConfig().standardLocations().file("small.txt", "small").file("big.bin", kBig));
   }
   void TearDown() override { delete server; }
};
const auto *const serverEnvironment = ::testing::AddGlobalTestEnvironment(new Server);

// One round on host H: three transfers at once (a small GET, a larger
// one with an inactivity limit, so a periodic timer comes and goes, and a
// POST), then a shutdown.  Each request sent ends once; false when a
// transfer did not end in time.
template <typename H>
bool Round(H &host, SkiffPollCallbackProc reg, SkiffPollCallbackRemoveProc rem, bool armCurl,
           bool *allOk)
{
   EXPECT_TRUE(Skiff_Init(reg, rem));
   curlArmed = armCurl;
   const std::string post(64 << 10, 'p');
   SkiffRequest *requests[] = {
      Skiff_CreateRequest(server->url("/small.txt").c_str(), SKIFF_METHOD_GET, nullptr, nullptr,
                          ""),
      Skiff_CreateRequest(server->url("/big.bin").c_str(), SKIFF_METHOD_GET, nullptr, nullptr, ""),
      Skiff_CreateRequest(server->url("/echo").c_str(), SKIFF_METHOD_POST, nullptr,
                          "Expect:", post.c_str()),
   };
   const std::string expected[] = {"small", kBig, post};
   Skiff_SetInactivityTimeout(requests[1], SKIFF_STATE_RECEIVING, 30);
   Ending endings[3];
   bool sent[3];
   for (int i = 0; i < 3; i++) {
      sent[i] = Skiff_SendRequest(requests[i], Ended, &endings[i]);
   }
   auto ended = [&] {
      for (int i = 0; i < 3; i++) {
         if (sent[i] && endings[i].calls == 0) return false;
      }
      return true;
   };
   const bool inTime = RunHostUntil(host, ended, 10000);
   for (int turn = 0; turn < 3; turn++) {
      host.Turn(1); // a second completion would come now
   }
   *allOk = true;
   for (int i = 0; i < 3; i++) {
      EXPECT_EQ(endings[i].calls, sent[i] ? 1 : 0) << "request " << i;
      *allOk = *allOk && sent[i] && endings[i].code == SKIFF_ERROR_NONE &&
               endings[i].content == expected[i];
   }
   Skiff_Shutdown(); // frees the requests sent
   curlArmed = false;
   for (int i = 0; i < 3; i++) {
      if (!sent[i]) Skiff_FreeRequest(requests[i]);
   }
   EXPECT_EQ(host.Count(), 0u) << "registrations left after the shutdown";
   return inTime;
}

template <typename H>
struct Failing {
   static int32_t SKIFF_CALL Register(uint32_t classSet, uint32_t flags, SkiffPollCallback cb,
                                      void *clientData, uint32_t kind, int64_t info, void *lock)
   {
      adapterArmed = true;
      const int32_t result = H::Register(classSet, flags, cb, clientData, kind, info, lock);
      adapterArmed = false;
      if (result != 0 && kind == SKIFF_POLL_SOCKET) {
         // Refused, the socket stays libcurl's: open, and not closed by
         // a watch that was made and dropped.
         EXPECT_NE(fcntl(static_cast<int>(info), F_GETFD), -1) << "the adapter closed the socket";
      }
      return result;
   }
   static void SKIFF_CALL Remove(uint32_t classSet, uint32_t flags, SkiffPollCallback cb,
                                 void *clientData, uint32_t kind)
   {
      adapterArmed = true;
      H::Remove(classSet, flags, cb, clientData, kind);
      adapterArmed = false;
   }
};

template <typename H>
class AdapterAllocations : public ::testing::Test {
};

using AdapterHosts = ::testing::Types<
#ifdef SKIFF_HAVE_UV
   UvLoopHost
#endif
#ifdef SKIFF_HAVE_EVENT
   ,
   EventLoopHost
#endif
#ifdef SKIFF_HAVE_GLIB
   ,
   GlibLoopHost
#endif
#ifdef SKIFF_HAVE_ASIO
   ,
   AsioLoopHost
#endif
   >;
TYPED_TEST_SUITE(AdapterAllocations, AdapterHosts);

TYPED_TEST(AdapterAllocations, EveryNthFailingLeavesNothingHeldAndEveryRequestEndsOnce)
{
   long n = 1;
   for (;; n++) {
      SCOPED_TRACE("failing allocation " + std::to_string(n));
      TypeParam host;
      adapterAllocs.Reset(n);
      bool allOk = false;
      ASSERT_TRUE(
         Round(host, Failing<TypeParam>::Register, Failing<TypeParam>::Remove, false, &allOk));
      if (!adapterAllocs.failed) {
         EXPECT_TRUE(allOk) << "a round without a failure must succeed";
         break;
      }
   }
   adapterAllocs.Reset(0);
   this->RecordProperty("rounds", static_cast<int>(n));
   EXPECT_GT(n, 5) << "the adapter allocated almost nothing: the sweep tested nothing";
}

#ifdef SKIFF_HAVE_UV
TEST(CurlAllocations, EveryNthFailingEndsTheTransfersOnceAndTheLibraryGoesOn)
{
   long n = 1;
   for (;; n++) {
      SCOPED_TRACE("failing libcurl allocation " + std::to_string(n));
      UvLoopHost host;
      curlAllocs.Reset(n);
      bool allOk = false;
      ASSERT_TRUE(Round(host, UvLoopHost::Register, UvLoopHost::Remove, true, &allOk));
      if (!curlAllocs.failed) {
         EXPECT_TRUE(allOk) << "a round without a failure must succeed";
         break;
      }
   }
   curlAllocs.Reset(0);
   RecordProperty("rounds", static_cast<int>(n));
   EXPECT_GT(n, 50) << "libcurl allocated almost nothing: the sweep tested nothing";
}
#endif

} // namespace
} // namespace skiff_test
