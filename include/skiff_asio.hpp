// skiff_asio.hpp - the host poll loop of Skiff on an Asio io_context, and
// sending a request as an Asio operation with a completion token.
// Header-only: it needs Asio's headers (Boost.Asio, or the standalone Asio
// with SKIFF_ASIO_STANDALONE defined), skiff.h and skiff.hpp, and adds no
// symbol to any library.
//
//     boost::asio::io_context io;
//     skiff::AsioHost host(io);          // one at a time
//     Skiff_Init(skiff::AsioHost::Register, skiff::AsioHost::Remove);
//     ... send requests, or co_await skiff::async_send(request, token) ...
//     io.run();                          // returns when nothing is registered
//     Skiff_Shutdown();
//
// A timer is a steady_timer (microseconds, never early); the watches of
// one fd share one posix::stream_descriptor that never closes the fd (it
// is released, not closed, when its last watch goes; the descriptor is
// made non-blocking, as libcurl's sockets are).  The adapter keeps the host
// contract of skiff.h (see "The host poll loop" there): a removal also
// stops a handler that Asio has already queued, and a registration that is
// gone leaves no work in the io_context, so run() returns once the library
// holds nothing.  Single-threaded: run the io_context on one thread and
// call Skiff there.  The io_context must outlive the AsioHost.  POSIX only.
//
// skiff::async_send(request, token) sends a skiff::Request and completes
// with (error_code, skiff::Response) through the token: a handler,
// use_future, use_awaitable (C++20 coroutines), deferred where the Asio
// version has it.  Cancellation through the token's cancellation slot
// (Asio 1.19 or later: Boost 1.77, standalone Asio 1.19) stops the
// request with Skiff_CancelRequest.
#ifndef SKIFF_ASIO_HPP
#define SKIFF_ASIO_HPP

#if defined(SKIFF_ASIO_STANDALONE)
#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/version.hpp>
#include <system_error>
#if ASIO_VERSION >= 101900
#include <asio/associated_cancellation_slot.hpp>
#define SKIFF_ASIO_HAS_CANCELLATION 1
#endif
#else
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/version.hpp>
#include <boost/system/error_code.hpp>
#if BOOST_ASIO_VERSION >= 101900
#include <boost/asio/associated_cancellation_slot.hpp>
#define SKIFF_ASIO_HAS_CANCELLATION 1
#endif
#endif

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "skiff.h"
#include "skiff.hpp"

namespace skiff {

namespace detail {
#if defined(SKIFF_ASIO_STANDALONE)
namespace net = ::asio;
namespace sys = ::std;
#else
namespace net = ::boost::asio;
namespace sys = ::boost::system;
#endif
} // namespace detail

// The error code type of the operations here: boost::system::error_code,
// or std::error_code with the standalone Asio.
using error_code = detail::sys::error_code;

// The host poll loop of Skiff on one Asio io_context: its static Register
// and Remove are the two functions Skiff_Init takes.  One at a time.
class AsioHost {
public:
   // Attaches to io.  Throws std::logic_error while another AsioHost lives.
   explicit AsioHost(detail::net::io_context &io) : io_(io)
   {
      if (current_ != nullptr) throw std::logic_error("skiff::AsioHost: one at a time");
      current_ = this;
   }
   // Drops every registration; handlers Asio still holds find nothing.
   ~AsioHost()
   {
      registrations_.clear();
      for (auto &w : watches_) w.second->descriptor.release();
      watches_.clear();
      current_ = nullptr;
   }
   AsioHost(const AsioHost &) = delete;
   AsioHost &operator=(const AsioHost &) = delete;

   // The SkiffPollCallbackProc for Skiff_Init: 0 on success, -1 with no
   // AsioHost, for invalid arguments (unknown kind or flags, a negative
   // delay or socket, a NULL callback), or when Asio refused the fd.
   static int32_t SKIFF_CALL Register(uint32_t classSet, uint32_t flags,
                                      SkiffPollCallback callback, void *clientData,
                                      uint32_t kind, int64_t info, void * /*lock*/)
   {
      AsioHost *h = current_;
      if (h == nullptr || callback == nullptr || classSet != SKIFF_POLL_CLASS_DEFAULT || info < 0)
         return -1;
      const Key key{classSet, flags, callback, clientData, kind};
      try {
         if (kind == SKIFF_POLL_TIMER && (flags == SKIFF_POLL_ONESHOT || flags == SKIFF_POLL_PERIODIC))
            return h->RegisterTimer(key, info);
         if (kind == SKIFF_POLL_SOCKET &&
             (flags == SKIFF_POLL_SOCKET_READABLE || flags == SKIFF_POLL_SOCKET_WRITABLE))
            return h->RegisterSocket(key, info);
      } catch (...) { // std::bad_alloc, system_error
         try {
            h->Drop(key);
         } catch (...) { // the key is gone all the same
         }
      }
      return -1;
   }

   // The SkiffPollCallbackRemoveProc for Skiff_Init.
   static void SKIFF_CALL Remove(uint32_t classSet, uint32_t flags, SkiffPollCallback callback,
                                 void *clientData, uint32_t kind) noexcept
   {
      AsioHost *h = current_;
      if (h == nullptr) return;
      try {
         h->Drop(Key{classSet, flags, callback, clientData, kind});
      } catch (...) {
         // Out of memory for the other direction's new wait: the removal
         // itself is done; that direction fires no more.
      }
   }

   // Number of registrations currently held (timers and socket watches).
   size_t RegistrationCount() const { return registrations_.size(); }

   // The io_context of the AsioHost that lives, or NULL when there is none.
   static detail::net::io_context *Context() noexcept
   {
      return current_ ? &current_->io_ : nullptr;
   }

private:
   struct Key {
      uint32_t classSet, flags;
      SkiffPollCallback callback;
      void *clientData;
      uint32_t kind;
      bool operator==(const Key &o) const
      {
         return std::tie(classSet, flags, callback, clientData, kind) ==
                std::tie(o.classSet, o.flags, o.callback, o.clientData, o.kind);
      }
   };
   struct KeyHash {
      size_t operator()(const Key &k) const
      {
         auto h = std::hash<void *>()(k.clientData);
         h ^= std::hash<uintptr_t>()(reinterpret_cast<uintptr_t>(k.callback)) + 0x9e3779b9 +
              (h << 6) + (h >> 2);
         return h ^ (size_t{k.flags} << 8 | k.kind);
      }
   };
   struct Registration {
      int64_t info = -1; // delay in microseconds, or the socket
      uint64_t serial = 0; // timers: of the wait that may fire it
      std::unique_ptr<detail::net::steady_timer> timer;
   };
   // The watches of one fd.  A wait's serial tells a live wait from one
   // left behind by a removal or a re-registration.
   struct FdWatch {
      explicit FdWatch(detail::net::io_context &io, int fd) : descriptor(io, fd) {}
      detail::net::posix::stream_descriptor descriptor;
      const Key *watcher[2] = {nullptr, nullptr}; // reader, writer
      uint64_t serial[2] = {0, 0};
   };

   int32_t RegisterTimer(const Key &key, int64_t us)
   {
      auto &r = registrations_[key];
      if (!r.timer) r.timer = std::make_unique<detail::net::steady_timer>(io_);
      r.info = us; // a registered key is re-armed with the new delay
      Arm(key, r);
      return 0;
   }

   void Arm(const Key &key, Registration &r)
   {
      using namespace std::chrono;
      const auto now = steady_clock::now();
      const auto limit = duration_cast<microseconds>(steady_clock::time_point::max() - now);
      r.timer->expires_at(microseconds(r.info) > limit ? steady_clock::time_point::max()
                                                      : now + microseconds(r.info));
      const uint64_t serial = r.serial = ++serial_;
      r.timer->async_wait([key, serial](const detail::sys::error_code &) {
         AsioHost *h = current_;
         if (h == nullptr) return;
         auto it = h->registrations_.find(key);
         if (it == h->registrations_.end() || it->second.serial != serial) return;
         if (key.flags == SKIFF_POLL_PERIODIC)
            h->Arm(key, it->second);
         else
            h->registrations_.erase(it); // a one-shot timer is gone once it fires
         key.callback(key.clientData);
      });
   }

   int32_t RegisterSocket(const Key &key, int64_t info)
   {
      const int fd = static_cast<int>(info);
      if (static_cast<int64_t>(fd) != info) return -1;
      auto found = registrations_.find(key);
      if (found != registrations_.end()) {
         if (found->second.info == info) return 0; // already watched
         Drop(key);                                // re-pointed at another fd
      }
      const int dir = key.flags == SKIFF_POLL_SOCKET_READABLE ? 0 : 1;
      auto w = watches_.find(fd);
      if (w == watches_.end()) {
         // The slot first: a watch made and then dropped would close fd.
         w = watches_.try_emplace(fd).first;
         try {
            w->second = std::make_unique<FdWatch>(io_, fd);
         } catch (...) {
            watches_.erase(w);
            throw;
         }
      } else if (w->second->watcher[dir] != nullptr) {
         return -1; // another key watches this fd in this direction
      }
      try {
         auto pos = registrations_.emplace(key, Registration()).first;
         pos->second.info = info;
         w->second->watcher[dir] = &pos->first;
      } catch (...) { // a watch made for this key goes with it
         FdWatch &watch = *w->second;
         if (watch.watcher[0] == nullptr && watch.watcher[1] == nullptr) {
            watch.descriptor.release();
            watches_.erase(w);
         }
         throw;
      }
      Wait(fd, *w->second, dir); // a throw here is undone by Drop
      return 0;
   }

   void Wait(int fd, FdWatch &w, int dir)
   {
      using Base = detail::net::posix::descriptor_base;
      const uint64_t serial = w.serial[dir] = ++serial_;
      w.descriptor.async_wait(dir == 0 ? Base::wait_read : Base::wait_write,
                              [fd, dir, serial](const detail::sys::error_code &) {
         AsioHost *h = current_;
         if (h == nullptr) return;
         auto it = h->watches_.find(fd);
         if (it == h->watches_.end() || it->second->serial[dir] != serial) return;
         const Key key = *it->second->watcher[dir];
         h->Wait(fd, *it->second, dir); // watched on until removed
         key.callback(key.clientData);  // an error is the owner's to see
      });
   }

   void Drop(const Key &key)
   {
      auto it = registrations_.find(key);
      if (it == registrations_.end()) return;
      if (key.kind == SKIFF_POLL_SOCKET) {
         const int fd = static_cast<int>(it->second.info);
         auto w = watches_.find(fd);
         if (w != watches_.end()) {
            const int dir = key.flags == SKIFF_POLL_SOCKET_READABLE ? 0 : 1;
            FdWatch &watch = *w->second;
            watch.watcher[dir] = nullptr;
            watch.serial[dir] = 0;
            if (watch.watcher[1 - dir] == nullptr) {
               watch.descriptor.release(); // aborts its waits; the fd stays open
               watches_.erase(w);
            } else {
               // Abort the stale wait too, so that it holds no work; the
               // other direction waits again.
               watch.descriptor.cancel();
               registrations_.erase(it); // gone even if the new wait throws
               Wait(fd, watch, 1 - dir);
               return;
            }
         }
      }
      registrations_.erase(it);
   }

   detail::net::io_context &io_;
   std::unordered_map<Key, Registration, KeyHash> registrations_;
   std::unordered_map<int, std::unique_ptr<FdWatch>> watches_;
   static inline AsioHost *current_ = nullptr;
   static inline uint64_t serial_ = 0; // never reused, across hosts too
};

// The category of Skiff's result codes in an error_code: value() is the
// SkiffErrorCode, message() its Skiff_ErrorText, name() "skiff".
inline const detail::sys::error_category &result_category() noexcept
{
   struct Category : detail::sys::error_category {
      const char *name() const noexcept override { return "skiff"; }
      std::string message(int value) const override
      {
         return Skiff_ErrorText(static_cast<SkiffErrorCode>(value));
      }
   };
   static const Category category;
   return category;
}

namespace detail {

inline error_code MakeErrorCode(Error error) noexcept
{
   return error ? error_code(static_cast<int>(error.code()), result_category()) : error_code();
}

// One async_send in flight: the handler, the work it holds on its
// executor, and the request it waits for.  Shared by the completion the
// Request holds and by the cancellation slot; whichever comes first
// completes it, the other then finds nothing to do.
template <typename Handler> class SendOperation {
public:
   using Executor = net::associated_executor_t<Handler, net::io_context::executor_type>;

   SendOperation(Handler &&handler, const Executor &executor)
      : handler_(std::move(handler)), work_(executor)
   {
   }

   // Completes with (code, response) on the handler's executor: dispatched
   // from Skiff's completion (a callback of the loop, outside any library
   // call), posted otherwise (inside the initiation or a cancellation).
   void Complete(error_code code, Response response, bool post)
   {
      if (done_) return;
      done_ = true;
#if defined(SKIFF_ASIO_HAS_CANCELLATION)
      if (slot_.is_connected()) slot_.clear();
#endif
      auto work = std::move(work_);
      auto call = [handler = std::move(handler_), code,
                   response = std::make_shared<Response>(std::move(response))]() mutable {
         std::move(handler)(code, std::move(*response));
      };
      if (post)
         net::post(work.get_executor(), std::move(call));
      else
         net::dispatch(work.get_executor(), std::move(call));
   }

#if defined(SKIFF_ASIO_HAS_CANCELLATION)
   // Terminal and partial cancellation always stop the request; total
   // cancellation ("no side effects") only while it waits in the queue
   // and nothing of it was sent.
   static void Connect(const std::shared_ptr<SendOperation> &op, Request *request)
   {
      op->slot_ = net::get_associated_cancellation_slot(op->handler_);
      if (!op->slot_.is_connected()) return;
      std::weak_ptr<SendOperation> weak = op;
      op->slot_.assign([weak, request](net::cancellation_type type) {
         auto self = weak.lock();
         if (!self || self->done_) return;
         const bool any = (type & (net::cancellation_type::terminal |
                                   net::cancellation_type::partial)) !=
                          net::cancellation_type::none;
         const bool total = (type & net::cancellation_type::total) != net::cancellation_type::none;
         if (!any && !(total && request->GetState() == SKIFF_STATE_IDLE)) return;
         request->Cancel();
         self->Complete(net::error::operation_aborted, Response(), true);
      });
   }
#endif

private:
   Handler handler_;
   net::executor_work_guard<Executor> work_;
   bool done_ = false;
#if defined(SKIFF_ASIO_HAS_CANCELLATION)
   net::associated_cancellation_slot_t<Handler> slot_;
#endif
};

struct SendInitiation {
   template <typename Handler> void operator()(Handler &&handler, Request *request) const
   {
      net::io_context *io = AsioHost::Context();
      if (io == nullptr) throw std::logic_error("skiff::async_send: no skiff::AsioHost");
      using Op = SendOperation<std::decay_t<Handler>>;
      auto executor = net::get_associated_executor(handler, io->get_executor());
      auto op = std::make_shared<Op>(std::forward<Handler>(handler), executor);
      const bool sent = request->Send([op](Response response) {
         const error_code code = MakeErrorCode(response.error());
         op->Complete(code, std::move(response), false);
      });
      if (!sent) {
         op->Complete(net::error::invalid_argument, Response(), true);
         return;
      }
#if defined(SKIFF_ASIO_HAS_CANCELLATION)
      Op::Connect(op, request);
#endif
   }
};

} // namespace detail

// Sends request (a skiff::Request of skiff.hpp, which must stay where it
// is, neither moved nor destroyed, until the operation completes) and
// completes with (error_code, skiff::Response):
//
//     skiff::Response r = co_await skiff::async_send(request, asio::use_awaitable);
//     skiff::async_send(request, [](skiff::error_code ec, skiff::Response r) { ... });
//
// The code is empty when the transfer succeeded, whatever its HTTP status;
// a failed transfer gives its SkiffErrorCode in result_category() and its
// Response as well (errorDetail says what failed).  A send Skiff refuses
// (the request is empty, not idle or already queued, or its start failed)
// completes with asio's invalid_argument and an empty Response.  A
// cancellation through the token's slot (terminal or partial; total only
// while the request still waits in the queue) calls Skiff_CancelRequest
// and completes with operation_aborted; the request then stays queryable
// and is not sent again.  Cancel through the slot only: Request::Cancel
// or Skiff_CancelRequest end the request without a completion, and the
// operation then never completes (it keeps its work on the executor).  The handler never runs inside async_send: it is
// dispatched on its associated executor (by default that of the
// AsioHost's io_context) from Skiff's completion, or posted there.  A
// request freed without completion (Skiff_Shutdown, the Request destroyed)
// destroys the handler without calling it.  Needs a skiff::AsioHost;
// throws std::logic_error without one.  On the io_context's thread only.
template <typename CompletionToken> auto async_send(Request &request, CompletionToken &&token)
{
   return detail::net::async_initiate<CompletionToken, void(error_code, Response)>(
      detail::SendInitiation{}, token, &request);
}


} // namespace skiff

#endif // SKIFF_ASIO_HPP

