// Integration tests run the library on a real libuv loop through the
// shipped adapter, and collect what the completion procedures receive.
#ifndef SKIFF_TESTS_UV_HOST_H
#define SKIFF_TESTS_UV_HOST_H

#include <gtest/gtest.h>
#include <unistd.h>
#include <uv.h>

#include <chrono>
#include <functional>
#include <string>

#include "skiff.h"
#include "skiff_uv.h"

namespace skiff_test {

// One completion as the caller saw it.
struct Completion {
   int calls = 0;
   SkiffErrorCode errorCode = 0;
   int32_t responseCode = 0;
   std::string content; // up to the first NUL
   std::string effectiveURL;
   SkiffResponse *response = nullptr; // kept when keepResponse is set
   bool keepResponse = false;
   bool freeRequest = false; // free the request inside the completion
   std::function<void(SkiffRequest *, SkiffResponse *)> hook;
   void *user = nullptr;
};

inline void SKIFF_CALL Complete(SkiffRequest *request, SkiffResponse *response, void *data)
{
   Completion *c = static_cast<Completion *>(data);
   c->calls++;
   c->errorCode = response->errorCode;
   c->responseCode = response->responseCode;
   c->content = response->content;
   c->effectiveURL = response->effectiveURL != nullptr ? response->effectiveURL : "";
   if (c->hook) {
      c->hook(request, response);
   }
   if (c->keepResponse) {
      c->response = response;
   } else {
      Skiff_FreeResponse(response);
   }
   if (c->freeRequest) {
      Skiff_FreeRequest(request);
   }
}

class UvHost {
public:
   // registerProc: the adapter's own, or one that wraps it (to count).
   explicit UvHost(uint32_t cap = 0xFFFFFFFFu,
                   SkiffPollCallbackProc registerProc = SkiffUv_Register)
   {
      uv_loop_init(&loop_);
      EXPECT_TRUE(SkiffUv_Attach(&loop_));
      EXPECT_TRUE(Skiff_InitEx(registerProc, SkiffUv_Remove, cap));
   }
   ~UvHost()
   {
      Shutdown();
      SkiffUv_Detach();
      uv_loop_close(&loop_);
   }
   void Shutdown()
   {
      if (Skiff_IsInited()) {
         Skiff_Shutdown();
         EXPECT_EQ(SkiffUv_RegistrationCount(), 0u) << "registrations left after shutdown";
      }
   }
   uv_loop_t *loop() { return &loop_; }

   // Runs the loop until done() holds or the time is up; true if done.
   // With pauseUs, a busy host: every turn of the loop also does that much
   // other work, so that data pile up in the sockets between turns.
   bool RunUntil(const std::function<bool()> &done, int timeoutMs = 10000, int pauseUs = 0)
   {
      uv_prepare_t busy;
      uv_prepare_init(&loop_, &busy);
      busy.data = &pauseUs;
      if (pauseUs > 0) {
         uv_prepare_start(&busy, [](uv_prepare_t *p) { usleep(*static_cast<int *>(p->data)); });
      }
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      uv_timer_t tick;
      uv_timer_init(&loop_, &tick);
      // A tick keeps the loop turning so that done() is seen promptly.
      uv_timer_start(
         &tick, [](uv_timer_t *) {}, 5, 5);
      while (!done() && std::chrono::steady_clock::now() < end) {
         uv_run(&loop_, UV_RUN_ONCE);
      }
      uv_timer_stop(&tick);
      uv_close(reinterpret_cast<uv_handle_t *>(&tick), nullptr);
      uv_prepare_stop(&busy);
      uv_close(reinterpret_cast<uv_handle_t *>(&busy), nullptr);
      uv_run(&loop_, UV_RUN_NOWAIT);
      return done();
   }
   // Runs for a fixed time.
   void RunFor(int ms)
   {
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      RunUntil([&] { return std::chrono::steady_clock::now() >= end; }, ms + 1000);
   }

private:
   uv_loop_t loop_;
};

} // namespace skiff_test

namespace skiff_test {

// Sends one request and runs the loop until its completion; the request is
// left to the caller.  The progress procedures receive the Completion as
// their client data; `user` carries the test's own pointer.
inline Completion RunOne(UvHost &host, SkiffRequest *request, uint32_t sendFlags = 0,
                         SkiffProgressProc sendProgress = nullptr,
                         SkiffProgressProc recvProgress = nullptr, void *user = nullptr,
                         int timeoutMs = 20000)
{
   Completion c;
   c.user = user;
   EXPECT_TRUE(Skiff_SendRequestEx(request, sendFlags, sendProgress, recvProgress, Complete, &c));
   EXPECT_TRUE(host.RunUntil([&] { return c.calls > 0; }, timeoutMs));
   return c;
}

} // namespace skiff_test

#endif
