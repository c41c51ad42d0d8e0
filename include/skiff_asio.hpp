// skiff_asio.hpp - the host poll loop of Skiff on a Boost.Asio io_context.
// Header-only: it needs Boost.Asio's headers and skiff.h, and adds no
// symbol to any library.
//
//     boost::asio::io_context io;
//     skiff::AsioHost host(io);          // one at a time
//     Skiff_Init(skiff::AsioHost::Register, skiff::AsioHost::Remove);
//     ... send requests ...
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
#ifndef SKIFF_ASIO_HPP
#define SKIFF_ASIO_HPP

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

#include "skiff.h"

namespace skiff {

class AsioHost {
public:
   // Attaches to io.  Throws std::logic_error while another AsioHost lives.
   explicit AsioHost(boost::asio::io_context &io) : io_(io)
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
      } catch (...) { // std::bad_alloc, boost::system::system_error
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
      std::unique_ptr<boost::asio::steady_timer> timer;
   };
   // The watches of one fd.  A wait's serial tells a live wait from one
   // left behind by a removal or a re-registration.
   struct FdWatch {
      explicit FdWatch(boost::asio::io_context &io, int fd) : descriptor(io, fd) {}
      boost::asio::posix::stream_descriptor descriptor;
      const Key *watcher[2] = {nullptr, nullptr}; // reader, writer
      uint64_t serial[2] = {0, 0};
   };

   int32_t RegisterTimer(const Key &key, int64_t us)
   {
      auto &r = registrations_[key];
      if (!r.timer) r.timer = std::make_unique<boost::asio::steady_timer>(io_);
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
      r.timer->async_wait([key, serial](const boost::system::error_code &) {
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
      using Base = boost::asio::posix::descriptor_base;
      const uint64_t serial = w.serial[dir] = ++serial_;
      w.descriptor.async_wait(dir == 0 ? Base::wait_read : Base::wait_write,
                              [fd, dir, serial](const boost::system::error_code &) {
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

   boost::asio::io_context &io_;
   std::unordered_map<Key, Registration, KeyHash> registrations_;
   std::unordered_map<int, std::unique_ptr<FdWatch>> watches_;
   static inline AsioHost *current_ = nullptr;
   static inline uint64_t serial_ = 0; // never reused, across hosts too
};

} // namespace skiff

#endif // SKIFF_ASIO_HPP
