// skiff::async_send against nginx, through each kind of completion token:
// a handler (never run inside the call), use_future, use_awaitable,
// deferred (standalone Asio 1.22: Debian 12's Boost 1.74 has none); a
// failed transfer as an error code with its response; a refused send; and
// cancellation through the token's slot, which stops the request with
// Skiff_CancelRequest.  Built once with Boost.Asio and once with the
// standalone Asio (SKIFF_ASIO_STANDALONE), which has cancellation slots
// where Debian 12's Boost 1.74 has none.
#include <utility> // first: Boost 1.74's awaitable.hpp uses std::exchange without it

#include <gtest/gtest.h>

#if defined(SKIFF_ASIO_STANDALONE)
#include <asio/experimental/deferred.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#if defined(SKIFF_TEST_COROUTINES)
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#endif
#else
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#if defined(SKIFF_TEST_COROUTINES)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#endif
#endif

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "nginx_server.h"
#include "skiff_asio.hpp"
#include "support_util.h"

#if defined(SKIFF_ASIO_HAS_CANCELLATION)
#if defined(SKIFF_ASIO_STANDALONE)
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#else
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#endif
#endif

namespace {

namespace net = skiff::detail::net;
using skiff_test::Nginx;
using skiff_test::NginxConfig;

class AsyncSend : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      server = new Nginx(NginxConfig()
                            .standardLocations()
                            .file("page.txt", "one page\n")
                            .location("location = /late { echo_sleep 0.3; echo late; }"));
   }
   static void TearDownTestSuite()
   {
      delete server;
      server = nullptr;
   }
   void Start(uint32_t cap = UINT32_MAX)
   {
      library.emplace(skiff::AsioHost::Register, skiff::AsioHost::Remove, cap);
      ASSERT_TRUE(*library);
   }
   // Runs the loop until nothing is registered, at most 20 s.
   void Run()
   {
      io.run_for(std::chrono::seconds(20));
      EXPECT_EQ(host.RegistrationCount(), 0u) << "the loop stopped with work left";
   }

   static Nginx *server;
   net::io_context io;
   skiff::AsioHost host{io};
   std::optional<skiff::Library> library; // shut down before the host goes
};

Nginx *AsyncSend::server = nullptr;

struct Result {
   int calls = 0;
   skiff::error_code code;
   skiff::Response response;
};

auto Into(Result &result)
{
   return [&result](skiff::error_code code, skiff::Response response) {
      result.calls++;
      result.code = code;
      result.response = std::move(response);
   };
}

TEST_F(AsyncSend, HandlerGetsTheResponseAfterTheCallHasReturned)
{
   Start();
   skiff::Request request = skiff::Request::Create(server->url("/page.txt"));
   Result result;
   skiff::async_send(request, Into(result));
   EXPECT_EQ(result.calls, 0) << "the handler ran inside async_send";
   Run();
   ASSERT_EQ(result.calls, 1);
   EXPECT_FALSE(result.code) << result.code.message();
   EXPECT_EQ(result.response.status(), 200);
   EXPECT_EQ(result.response.content(), "one page\n");
}

// An HTTP error status is a success of the transfer; a failed transfer is
// an error code of Skiff's category, and its response comes along.
TEST_F(AsyncSend, TransferFailuresAreSkiffCodesWithTheirResponse)
{
   Start();
   skiff_test::RefusingPort closed;
   struct Case {
      std::string url;
      SkiffErrorCode code;
      int32_t status;
   } cases[] = {
      {server->url("/missing"), SKIFF_ERROR_NONE, 404},
      {closed.url(), SKIFF_ERROR_COULDNT_CONNECT, 0},
   };
   for (const Case &c : cases) {
      skiff::Request request = skiff::Request::Create(c.url);
      Result result;
      skiff::async_send(request, Into(result));
      io.restart();
      Run();
      ASSERT_EQ(result.calls, 1) << c.url;
      EXPECT_EQ(result.code.value(), static_cast<int>(c.code)) << c.url;
      if (c.code != SKIFF_ERROR_NONE) {
         EXPECT_EQ(&result.code.category(), &skiff::result_category());
         EXPECT_EQ(result.code.message(), Skiff_ErrorText(c.code));
         EXPECT_EQ(result.response.error().code(), c.code);
         EXPECT_FALSE(result.response.errorDetail().empty());
      }
      EXPECT_EQ(result.response.status(), c.status) << c.url;
   }
}

TEST_F(AsyncSend, RefusedSendCompletesLaterWithInvalidArgument)
{
   Start();
   skiff::Request request = skiff::Request::Create(server->url("/page.txt"));
   skiff::Request empty;
   Result first, again, none;
   // From inside the running loop, where a dispatch would run at once.
   net::post(io, [&] {
      skiff::async_send(request, Into(first));
      skiff::async_send(request, Into(again)); // not idle any more
      skiff::async_send(empty, Into(none));
      EXPECT_EQ(again.calls + none.calls, 0) << "a refusal ran its handler inside async_send";
   });
   Run();
   for (Result *refused : {&again, &none}) {
      ASSERT_EQ(refused->calls, 1);
      EXPECT_EQ(refused->code, net::error::invalid_argument);
      EXPECT_FALSE(refused->response);
   }
   ASSERT_EQ(first.calls, 1);
   EXPECT_EQ(first.response.status(), 200);
}

TEST_F(AsyncSend, UseFutureGivesTheResponseOrThrowsTheCode)
{
   Start();
   skiff::Request ok = skiff::Request::Create(server->url("/page.txt"));
   skiff_test::RefusingPort closed;
   skiff::Request refused = skiff::Request::Create(closed.url());
   std::future<skiff::Response> good = skiff::async_send(ok, net::use_future);
   std::future<skiff::Response> bad = skiff::async_send(refused, net::use_future);
   Run();
   ASSERT_EQ(good.wait_for(std::chrono::seconds(0)), std::future_status::ready);
   EXPECT_EQ(good.get().content(), "one page\n");
   try {
      bad.get();
      ADD_FAILURE() << "no exception for a failed transfer";
   } catch (const skiff::detail::sys::system_error &e) {
      EXPECT_EQ(e.code().value(), static_cast<int>(SKIFF_ERROR_COULDNT_CONNECT));
   }
}

#if defined(SKIFF_ASIO_STANDALONE) && ASIO_VERSION >= 102200
// deferred: nothing is sent until the deferred operation is started.
TEST_F(AsyncSend, DeferredSendsOnlyWhenStarted)
{
   Start();
   skiff::Request request = skiff::Request::Create(server->url("/page.txt"));
   auto send = skiff::async_send(request, net::experimental::deferred);
   io.poll();
   EXPECT_EQ(request.GetState(), SKIFF_STATE_IDLE);
   Result result;
   std::move(send)(Into(result));
   io.restart();
   Run();
   ASSERT_EQ(result.calls, 1);
   EXPECT_EQ(result.response.content(), "one page\n");
}
#endif

#if defined(SKIFF_TEST_COROUTINES)
TEST_F(AsyncSend, CoroutinesAwaitOneRequestAfterAnother)
{
   Start();
   std::string got;
   int errors = 0;
   net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
         for (const char *path : {"/page.txt", "/late", "/missing"}) {
            skiff::Request request = skiff::Request::Create(server->url(path));
            skiff::error_code code;
            skiff::Response response =
               co_await skiff::async_send(request, net::redirect_error(net::use_awaitable, code));
            if (code) errors++;
            got += std::to_string(response.status()) + " " + std::string(response.content());
         }
      },
      net::detached);
   Run();
   EXPECT_EQ(errors, 0);
   EXPECT_EQ(got.substr(0, 26), "200 one page\n200 late\n404 ") << got;
}
#endif

#if defined(SKIFF_ASIO_HAS_CANCELLATION)
// Terminal and partial cancellation stop a running request; total
// cancellation ("no side effects") stops one only while it waits in the
// queue, and leaves a running one to finish.
TEST_F(AsyncSend, CancellationSlotStopsTheRequest)
{
   struct Case {
      const char *name;
      net::cancellation_type type;
      bool queued; // behind a request that holds the cap of 1
      const char *path;
      bool aborted;
   } cases[] = {
      {"terminal, running", net::cancellation_type::terminal, false, "/stall/headers", true},
      {"partial, running", net::cancellation_type::partial, false, "/stall/headers", true},
      {"total, running", net::cancellation_type::total, false, "/late", false},
      {"total, queued", net::cancellation_type::total, true, "/page.txt", true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Start(c.queued ? 1 : UINT32_MAX);
      {
         // The request ahead never answers: the queued one stays queued
         // until the signal, whenever the timer fires.
         skiff::Request ahead = skiff::Request::Create(server->url("/stall/headers"));
         net::cancellation_signal aheadSignal;
         Result aheadResult;
         if (c.queued)
            skiff::async_send(ahead,
                              net::bind_cancellation_slot(aheadSignal.slot(), Into(aheadResult)));
         skiff::Request request = skiff::Request::Create(server->url(c.path));
         net::cancellation_signal signal;
         Result result;
         skiff::async_send(request, net::bind_cancellation_slot(signal.slot(), Into(result)));
         EXPECT_EQ(request.GetState(), c.queued ? SKIFF_STATE_IDLE : SKIFF_STATE_SENDING);
         net::steady_timer timer(io, std::chrono::milliseconds(50));
         timer.async_wait([&](const skiff::error_code &) {
            signal.emit(c.type);
            aheadSignal.emit(net::cancellation_type::terminal);
         });
         io.restart();
         Run();
         ASSERT_EQ(result.calls, 1);
         if (c.aborted) {
            EXPECT_EQ(result.code, net::error::operation_aborted);
            EXPECT_FALSE(result.response);
            EXPECT_EQ(request.GetState(), SKIFF_STATE_DONE);
         } else {
            EXPECT_FALSE(result.code) << result.code.message();
            EXPECT_EQ(result.response.content(), "late\n");
         }
         if (c.queued) {
            EXPECT_EQ(aheadResult.calls, 1);
            EXPECT_EQ(aheadResult.code, net::error::operation_aborted);
         }
         // Once completed, the slot is free: a later signal reaches nothing.
         signal.emit(net::cancellation_type::terminal);
         io.restart();
         io.poll();
         EXPECT_EQ(result.calls, 1);
      } // the requests are freed before the shutdown
      library.reset();
   }
}
#endif

} // namespace
