// The host calls with many sockets and many transfers: the same register
// and remove calls for the same libcurl wishes, whichever way a record is
// found; sends of one turn begin together at the next; queued requests
// start in order.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/internal.h"
#include "host_fixture.h"
#include "test_loop.h"

namespace {

using skiff_test::HostCall;
using skiff_test::TestLoop;

HostCall Reg(uint32_t flags, void *data, curl_socket_t socket)
{
   return {true,
           SKIFF_POLL_CLASS_DEFAULT,
           flags,
           SkiffDriveMulti,
           data,
           SKIFF_POLL_SOCKET,
           static_cast<int64_t>(socket),
           nullptr};
}

HostCall Rem(uint32_t flags, void *data)
{
   return {false, SKIFF_POLL_CLASS_DEFAULT, flags, SkiffDriveMulti,
           data,  SKIFF_POLL_SOCKET,        0,     nullptr};
}

class Scaling : public skiff_test::HostFixture {
protected:
   static SkiffSocketWatch *WatchOf(CURL *easy)
   {
      for (SkiffSocketWatch *w = libraryState->sockets; w != nullptr; w = w->next) {
         if (w->easy == easy) {
            return w;
         }
      }
      return nullptr;
   }
};

// A model of the socket watches, one per socket, and the calls each wish
// makes on the host.
struct Model {
   struct Watch {
      void *record;
      CURL *easy;
      int what;
      uint64_t created;
   };
   std::map<curl_socket_t, Watch> watches;
   uint64_t serial = 0;

   static void Directions(std::vector<HostCall> *calls, bool add, int what, void *record,
                          curl_socket_t socket)
   {
      if (what & CURL_POLL_IN) {
         calls->push_back(add ? Reg(SKIFF_POLL_SOCKET_READABLE, record, socket)
                              : Rem(SKIFF_POLL_SOCKET_READABLE, record));
      }
      if (what & CURL_POLL_OUT) {
         calls->push_back(add ? Reg(SKIFF_POLL_SOCKET_WRITABLE, record, socket)
                              : Rem(SKIFF_POLL_SOCKET_WRITABLE, record));
      }
   }
};

TEST_F(Scaling, ManySocketsGetTheSameCallsWithOrWithoutTheAssignedRecord)
{
   std::mt19937 rng(20240611);
   CURL *easies[] = {reinterpret_cast<CURL *>(0x1000), reinterpret_cast<CURL *>(0x2000)};
   const int wishes[] = {CURL_POLL_IN, CURL_POLL_OUT, CURL_POLL_INOUT, CURL_POLL_REMOVE,
                         CURL_POLL_NONE};
   Model model;
   const int kSockets = 3000;
   for (int step = 0; step < 40000; step++) {
      // Mostly new wishes on live sockets, enough removals to reuse numbers.
      curl_socket_t socket = static_cast<curl_socket_t>(10 + rng() % kSockets);
      int what = wishes[rng() % 5];
      CURL *easy = easies[rng() % 8 == 0 ? 1 : 0];
      auto it = model.watches.find(socket);
      // libcurl hands back the record once assigned; a caller may also
      // come without it.
      void *socketp = it != model.watches.end() && rng() % 2 == 0 ? it->second.record : nullptr;

      std::vector<HostCall> expected;
      bool created = false;
      if (what == CURL_POLL_REMOVE) {
         if (it != model.watches.end()) {
            Model::Directions(&expected, false, it->second.what, it->second.record, socket);
            model.watches.erase(it);
         }
      } else if (what != CURL_POLL_NONE) {
         if (it == model.watches.end()) {
            created = true;
         } else if (it->second.easy != easy || it->second.what != what) {
            Model::Directions(&expected, false, it->second.what, it->second.record, socket);
            Model::Directions(&expected, true, what, it->second.record, socket);
            it->second.easy = easy;
            it->second.what = what;
         }
      }

      SkiffCurlSocketCallback(easy, socket, what, nullptr, socketp);

      if (created) {
         ASSERT_FALSE(loop.calls.empty()) << "step " << step;
         void *record = loop.calls[0].clientData;
         for (const auto &entry : model.watches) {
            ASSERT_NE(entry.second.record, record) << "step " << step << ": a live record reused";
         }
         Model::Directions(&expected, true, what, record, socket);
         model.watches[socket] = {record, easy, what, model.serial++};
      }
      ASSERT_EQ(loop.calls.size(), expected.size()) << "step " << step;
      for (size_t i = 0; i < expected.size(); i++) {
         ASSERT_TRUE(loop.calls[i] == expected[i])
            << "step " << step << ", call " << i << ": " << skiff_test::Describe(loop.calls[i])
            << " wanted " << skiff_test::Describe(expected[i]);
      }
      loop.ClearCalls();
   }

   // The list holds exactly the live records, newest first, linked both ways.
   std::map<uint64_t, void *, std::greater<uint64_t>> newestFirst;
   for (const auto &entry : model.watches) {
      newestFirst[entry.second.created] = entry.second.record;
   }
   ASSERT_GT(newestFirst.size(), 100u);
   SkiffSocketWatch *previous = nullptr;
   SkiffSocketWatch *w = libraryState->sockets;
   for (const auto &entry : newestFirst) {
      ASSERT_EQ(static_cast<void *>(w), entry.second);
      ASSERT_EQ(w->prev, previous);
      previous = w;
      w = w->next;
   }
   EXPECT_EQ(w, nullptr);
   EXPECT_EQ(loop.RegistrationCount(), [&] {
      size_t n = 0;
      for (const auto &entry : model.watches) {
         n += (entry.second.what & CURL_POLL_IN ? 1 : 0) +
              (entry.second.what & CURL_POLL_OUT ? 1 : 0);
      }
      return n;
   }());
   // Shutdown withdraws them all (checked in TearDown).
}

TEST_F(Scaling, SendsOfOneTurnBeginTogetherAndQueuedOnesStartInOrder)
{
   int listener = socket(AF_INET, SOCK_STREAM, 0);
   ASSERT_GE(listener, 0);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
   ASSERT_EQ(listen(listener, 64), 0); // never accepts: connections wait in the backlog
   socklen_t length = sizeof address;
   ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
   std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

   Skiff_Shutdown();
   const uint32_t kCap = 20;
   ASSERT_TRUE(Skiff_InitEx(TestLoop::Register, TestLoop::Remove, kCap));
   ASSERT_TRUE(Skiff_SetMaxOriginConnections(0)); // the cap alone
   auto done = [](SkiffRequest *, SkiffResponse *r, void *) { Skiff_FreeResponse(r); };
   std::vector<SkiffRequest *> r(kCap + 4);
   for (auto &request : r) {
      request = Skiff_CreateRequest(url.c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
      ASSERT_NE(request, nullptr);
      ASSERT_TRUE(Skiff_SendRequest(request, done, nullptr));
   }
   for (uint32_t i = 0; i < r.size(); i++) {
      EXPECT_EQ(r[i]->links.queued, i >= kCap) << i;
      EXPECT_EQ(r[i]->state, i < kCap ? SKIFF_STATE_SENDING : SKIFF_STATE_IDLE) << i;
   }
   // Nothing began inside the sends: one zero-delay driver timer stands
   // for all of them.
   EXPECT_EQ(libraryState->sockets, nullptr);
   EXPECT_EQ(loop.InfoOf(SKIFF_POLL_ONESHOT, SkiffDriveMulti, SKIFF_DRIVER_TIMER_DATA,
                         SKIFF_POLL_TIMER),
             0);
   // The next turn begins every one: each has its connecting socket watched.
   loop.RunOnce(100);
   for (uint32_t i = 0; i < kCap; i++) {
      EXPECT_NE(WatchOf(r[i]->transfer.curlHandle), nullptr) << i;
   }

   // Room for one, then for two more: the queue starts them first in, first out.
   Skiff_FreeRequest(r[3]);
   loop.RunOnce(100);
   EXPECT_FALSE(r[kCap]->links.queued);
   EXPECT_EQ(r[kCap]->state, SKIFF_STATE_SENDING);
   EXPECT_TRUE(r[kCap + 1]->links.queued);
   Skiff_FreeRequest(r[0]);
   Skiff_FreeRequest(r[7]);
   loop.RunOnce(100);
   EXPECT_FALSE(r[kCap + 1]->links.queued);
   EXPECT_FALSE(r[kCap + 2]->links.queued);
   EXPECT_TRUE(r[kCap + 3]->links.queued);
   EXPECT_EQ(libraryState->pendingQueue->head, r[kCap + 3]);
   // Started by the driver, they too begin at the turn after.
   for (int turn = 0; turn < 5 && WatchOf(r[kCap + 2]->transfer.curlHandle) == nullptr; turn++) {
      loop.RunOnce(100);
   }
   for (uint32_t i = kCap; i < kCap + 3; i++) {
      EXPECT_NE(WatchOf(r[i]->transfer.curlHandle), nullptr) << i;
   }
   Skiff_Shutdown(); // frees the rest, started and queued
   close(listener);
}

} // namespace
