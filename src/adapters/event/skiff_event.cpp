/*
 * skiff_event.cpp - Skiff's host poll loop on a libevent 2 event_base (see
 * skiff_event.h).
 *
 * One Registration, owning one event, per (class set, flags, callback,
 * client data, kind).  Timers are plain (not persistent) events re-added
 * by hand, so that a periodic timer's period runs from the end of its
 * callback's turn and a timer that libevent's clock fires early is put back
 * for the rest of its delay.  Socket watches are persistent EV_READ or
 * EV_WRITE events; libevent merges the two of one fd itself.
 *
 * A removed registration's event is freed at once: event_del takes it off
 * libevent's active queue too, so it never fires, and libevent does not
 * touch an event after its callback returns, so it may be freed from
 * inside that callback.
 */
#include "skiff_event.h"

#include "common/registration_key.h"

#include <chrono>
#include <memory>
#include <unordered_map>

namespace {

using skiff_adapter::Key;
using skiff_adapter::KeyHash;
using skiff_adapter::MakeKey;

using Clock = std::chrono::steady_clock;

struct Registration {
   Key key;
   SkiffPollCallback callback;
   void *clientData;
   struct event *ev = nullptr;
   int64_t info = 0;      // delay in microseconds, or the socket
   Clock::time_point due; // timers: not to fire before
   ~Registration()
   {
      if (ev) event_free(ev);
   }
};

struct Adapter {
   struct event_base *base = nullptr;
   std::unordered_map<Key, std::unique_ptr<Registration>, KeyHash> registrations;
};

Adapter g;

void OnEvent(evutil_socket_t fd, short what, void *arg);

// At most this many microseconds per event_add, so that no timeval
// arithmetic in libevent overflows; a longer delay is re-added when due.
constexpr int64_t kMaxStepUs = int64_t{1} << 50;

int AddTimer(Registration *r, Clock::duration left)
{
   int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
   if (us < 0) us = 0;
   if (us > kMaxStepUs) us = kMaxStepUs;
   timeval tv;
   tv.tv_sec = static_cast<decltype(tv.tv_sec)>(us / 1000000);
   tv.tv_usec = static_cast<decltype(tv.tv_usec)>(us % 1000000);
   // libevent measures from its cached time, taken before this turn's
   // callbacks ran: refresh it so that the delay counts from now.
   event_base_update_cache_time(g.base);
   return event_add(r->ev, &tv);
}

int ArmTimer(Registration *r)
{
   const auto delay = std::chrono::microseconds(r->info);
   const auto now = Clock::now();
   r->due = delay > Clock::time_point::max() - now ? Clock::time_point::max() : now + delay;
   return AddTimer(r, delay);
}

void Fire(Registration *r)
{
   SkiffPollCallback callback = r->callback;
   void *clientData = r->clientData;
   if (r->key.kind == SKIFF_POLL_TIMER) {
      if (r->key.flags == SKIFF_POLL_PERIODIC)
         ArmTimer(r);
      else
         g.registrations.erase(r->key); // a one-shot timer is gone once it fires
   }
   callback(clientData); // r may be gone from here on
}

void OnEvent(evutil_socket_t, short, void *arg)
{
   auto *r = static_cast<Registration *>(arg);
   if (r->key.kind == SKIFF_POLL_TIMER) {
      const auto now = Clock::now();
      if (now < r->due) { // early by libevent's clock, or a long delay's step
         AddTimer(r, r->due - now);
         return;
      }
   }
   Fire(r);
}

int32_t RegisterTimer(const Key &key, int64_t delayUs)
{
   if (delayUs < 0) return -1;
   auto &slot = g.registrations[key];
   const bool fresh = !slot;
   if (fresh) {
      slot = std::make_unique<Registration>();
      slot->key = key;
      slot->callback = key.Callback();
      slot->clientData = key.ClientData();
      slot->ev = evtimer_new(g.base, OnEvent, slot.get());
   }
   Registration *r = slot.get();
   r->info = delayUs; // a registered key is re-armed with the new delay
   if (!r->ev || ArmTimer(r) != 0) {
      g.registrations.erase(key);
      return -1;
   }
   return 0;
}

int32_t RegisterSocket(const Key &key, int64_t info)
{
   const auto fd = static_cast<evutil_socket_t>(info);
   if (info < 0 || static_cast<int64_t>(fd) != info) return -1;
   auto &slot = g.registrations[key];
   if (slot && slot->info == info) return 0; // already watched
   if (!slot) {
      slot = std::make_unique<Registration>();
      slot->key = key;
      slot->callback = key.Callback();
      slot->clientData = key.ClientData();
   }
   Registration *r = slot.get();
   if (r->ev) { // re-pointed at another fd
      event_free(r->ev);
      r->ev = nullptr;
   }
   r->info = info;
   const short what = key.flags == SKIFF_POLL_SOCKET_READABLE ? EV_READ : EV_WRITE;
   r->ev = event_new(g.base, fd, static_cast<short>(what | EV_PERSIST), OnEvent, r);
   if (!r->ev || event_add(r->ev, nullptr) != 0) {
      g.registrations.erase(key);
      return -1;
   }
   return 0;
}

} // namespace

extern "C" {

SKIFF_EVENT_EXTERN bool SKIFF_CALL SkiffEvent_Attach(struct event_base *base)
{
   if (!base || g.base) return false;
   g.base = base;
   return true;
}

SKIFF_EVENT_EXTERN int32_t SKIFF_CALL SkiffEvent_Register(uint32_t classSet, uint32_t flags,
                                                          SkiffPollCallback callback,
                                                          void *clientData, uint32_t kind,
                                                          int64_t info, void * /*lock*/)
{
   if (!g.base || !callback || classSet != SKIFF_POLL_CLASS_DEFAULT) return -1;
   const Key key = MakeKey(classSet, flags, callback, clientData, kind);
   try {
      if (skiff_adapter::IsTimer(kind, flags)) return RegisterTimer(key, info);
      if (skiff_adapter::IsSocketWatch(kind, flags)) return RegisterSocket(key, info);
   } catch (...) { // std::bad_alloc: refused, and nothing new is registered
      g.registrations.erase(key);
   }
   return -1;
}

SKIFF_EVENT_EXTERN void SKIFF_CALL SkiffEvent_Remove(uint32_t classSet, uint32_t flags,
                                                     SkiffPollCallback callback, void *clientData,
                                                     uint32_t kind)
{
   if (g.base) g.registrations.erase(MakeKey(classSet, flags, callback, clientData, kind));
}

SKIFF_EVENT_EXTERN size_t SKIFF_CALL SkiffEvent_RegistrationCount(void)
{
   return g.registrations.size();
}

SKIFF_EVENT_EXTERN void SKIFF_CALL SkiffEvent_Detach(void)
{
   g.registrations.clear();
   g.base = nullptr;
}

} // extern "C"
