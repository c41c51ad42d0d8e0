// What the fault tests share: the library on a libuv loop, a completion
// record that frees its request, twenty healthy transfers against nginx
// that must come through untouched while a hostile peer misbehaves, and a
// listener whose connect never completes.
#ifndef SKIFF_TESTS_FAULT_SUPPORT_H
#define SKIFF_TESTS_FAULT_SUPPORT_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <uv.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nginx_server.h"
#include "skiff.h"
#include "skiff_uv.h"
#include "test_bodies.h"
#include "uv_host.h"

// SKIFF_TEST_ASAN: the tests run under AddressSanitizer, which stretches
// the time work takes and keeps freed memory resident.
#if defined(__SANITIZE_ADDRESS__)
#define SKIFF_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SKIFF_TEST_ASAN 1
#endif
#endif

namespace skiff_fault {

// What one completion delivered (bodies in these tests never hold a NUL,
// so `content` is the whole body); the request is freed inside its
// completion unless the test says otherwise.
struct Outcome : skiff_test::Completion {
   Outcome() { freeRequest = true; }
};

// Twenty GETs against nginx, of different sizes, some rate-limited so that
// they last a second or more and overlap the fault.
class HealthyTraffic {
public:
   static constexpr int kCount = 20;
   static size_t SizeOf(int i) { return 1000u + static_cast<size_t>(i) * 23017u; }

   // The nginx configuration the traffic needs.
   static skiff_test::NginxConfig Config()
   {
      skiff_test::NginxConfig config;
      config.location("location /paced/ { alias {{docroot}}/healthy/; limit_rate 200k; }");
      for (int i = 0; i < kCount; i++) {
         config.file("healthy/" + std::to_string(i) + ".txt",
                     skiff_test::PrintableBody(SizeOf(i), i));
      }
      return config;
   }

   explicit HealthyTraffic(const skiff_test::Nginx &server) : server_(server) {}

   void Start()
   {
      for (int i = 0; i < kCount; i++) {
         std::string path = (i % 2 == 0 ? "/paced/" : "/healthy/") + std::to_string(i) + ".txt";
         SkiffRequest *r =
            Skiff_CreateRequest(server_.url(path).c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
         ASSERT_NE(r, nullptr);
         ASSERT_TRUE(Skiff_SendRequest(r, skiff_test::Complete, &outcomes_[i]));
      }
   }
   bool Done() const
   {
      for (const Outcome &o : outcomes_) {
         if (o.calls == 0) {
            return false;
         }
      }
      return true;
   }
   int Delivered() const
   {
      int n = 0;
      for (const Outcome &o : outcomes_) {
         n += o.calls;
      }
      return n;
   }
   // Every transfer completed once, with status 200 and its own bytes.
   void Verify() const
   {
      for (int i = 0; i < kCount; i++) {
         SCOPED_TRACE("healthy transfer " + std::to_string(i));
         const Outcome &o = outcomes_[i];
         EXPECT_EQ(o.calls, 1);
         EXPECT_EQ(o.errorCode, SKIFF_ERROR_NONE);
         EXPECT_EQ(o.responseCode, 200);
         EXPECT_EQ(o.content.size(), SizeOf(i));
         EXPECT_TRUE(o.content == skiff_test::PrintableBody(SizeOf(i), i)) << "body differs";
      }
   }

private:
   const skiff_test::Nginx &server_;
   Outcome outcomes_[kCount];
};

// A loopback listener whose accept queue is full and never drained: the
// kernel drops further SYNs, so a connect to it stays pending until the
// client gives up.
class FullBacklogListener {
public:
   FullBacklogListener()
   {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
          ::listen(fd_, 0) != 0) {
         ADD_FAILURE() << "listener: " << strerror(errno);
         return;
      }
      socklen_t len = sizeof addr;
      ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
      port_ = ntohs(addr.sin_port);
      // Connect until one attempt stays pending: the queue is full then.
      for (int i = 0; i < 16 && !full_; i++) {
         int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
         int rc = ::connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
         fillers_.push_back(c);
         if (rc == 0) {
            continue;
         }
         pollfd p{c, POLLOUT, 0};
         full_ = errno == EINPROGRESS && ::poll(&p, 1, 300) == 0;
      }
   }
   ~FullBacklogListener()
   {
      for (int c : fillers_) {
         ::close(c);
      }
      if (fd_ >= 0) {
         ::close(fd_);
      }
   }
   FullBacklogListener(const FullBacklogListener &) = delete;
   FullBacklogListener &operator=(const FullBacklogListener &) = delete;

   bool full() const { return full_; }
   int port() const { return port_; }

private:
   int fd_ = -1;
   int port_ = 0;
   bool full_ = false;
   std::vector<int> fillers_;
};

} // namespace skiff_fault

#endif
