/*
 * skiff_uv.cpp - Skiff's host poll loop on a libuv loop (see skiff_uv.h).
 *
 * One Registration per (class set, flags, callback, client data, kind).
 *   - A timer owns a uv_timer_t once it is given a delay above 0; a delay
 *     of 0 does not use the timer but a FIFO of "due now" registrations
 *     drained by one uv_idle_t, one batch per loop turn (in libuv 1.44 a
 *     0 ms timer started from a timer callback runs in the same pass, and
 *     a periodic one would never let the loop reach its poll phase).
 *   - A socket watch points at the FdWatch of its fd: one uv_poll_t per fd
 *     (libuv allows no more), whose event mask follows its readable and
 *     writable registrations.
 * A removed registration is unlinked from everything at once, so it is
 * never called again.  Its record is kept for a later registration, with
 * its stopped timer if it has one; a record that is not kept, and every
 * poll handle, is closed with uv_close and freed in its close callback,
 * which runs in the closing phase of the loop turn, after every callback
 * of that turn.
 */
#include "skiff_uv.h"

#include "common/registration_key.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace {

using skiff_adapter::Key;
using skiff_adapter::KeyHash;
using skiff_adapter::MakeKey;

struct FdWatch;

// An intrusive ring, as libuv's QUEUE: unlinking needs no knowledge of
// the ring an element is in, and linking allocates nothing.
struct Link {
   Link *prev = this, *next = this;
   bool Linked() const { return next != this; }
   void Unlink()
   {
      prev->next = next;
      next->prev = prev;
      prev = next = this;
   }
   void PushBack(Link *l)
   {
      l->prev = prev;
      l->next = this;
      prev->next = l;
      prev = l;
   }
   void TakeAll(Link *from)
   { // into this empty ring
      if (!from->Linked()) return;
      next = from->next;
      prev = from->prev;
      next->prev = prev->next = this;
      from->prev = from->next = from;
   }
};

struct Registration : Link { // linked while a zero-delay timer is due
   Key key;
   SkiffPollCallback callback;
   void *clientData;
   // Timers.
   uv_timer_t timer;
   bool hasTimer = false; // timer initialised (and to be closed)
   int64_t delayUs = 0;
   uint64_t dueNs = 0; // uv_hrtime() at which the timer may fire
   // Sockets.
   FdWatch *watch = nullptr;
};

struct FdWatch {
   uv_poll_t poll;
   uv_os_sock_t fd;
   Registration *reader = nullptr;
   Registration *writer = nullptr;
   int events = 0; // the mask uv_poll_start was last given
   bool closing = false;
};

using RegistrationMap = std::unordered_map<Key, Registration *, KeyHash>;

// The FdWatch of each fd: small fds (all of them on POSIX, where the
// kernel hands out the lowest free number) index a vector, others a map.
class FdTable {
public:
   FdWatch *Find(uv_os_sock_t fd) const
   {
      const auto i = static_cast<size_t>(fd);
      if (i < kDirect) return i < direct_.size() ? direct_[i] : nullptr;
      auto it = others_.find(fd);
      return it != others_.end() ? it->second : nullptr;
   }
   void Set(uv_os_sock_t fd, FdWatch *w)
   { // throws std::bad_alloc
      const auto i = static_cast<size_t>(fd);
      if (i >= kDirect) {
         others_[fd] = w;
         return;
      }
      if (i >= direct_.size()) direct_.resize(std::max(i + 1, direct_.size() * 2), nullptr);
      direct_[i] = w;
   }
   void Erase(uv_os_sock_t fd)
   {
      const auto i = static_cast<size_t>(fd);
      if (i >= kDirect) {
         others_.erase(fd);
      } else if (i < direct_.size()) {
         direct_[i] = nullptr;
      }
   }
   FdWatch *Any() const
   { // some live watch, or nullptr
      for (FdWatch *w : direct_)
         if (w) return w;
      return others_.empty() ? nullptr : others_.begin()->second;
   }

private:
   static constexpr size_t kDirect = 1 << 16;
   std::vector<FdWatch *> direct_;
   std::unordered_map<uv_os_sock_t, FdWatch *> others_;
};

struct Adapter {
   uv_loop_t *loop = nullptr;
   bool detaching = false;
   RegistrationMap registrations;
   FdTable watches; // live (not closing) ones
   Link dueNow;     // zero-delay timers, FIFO
   uv_idle_t idle;
   size_t pendingCloses = 0;
   // Records and map nodes of dropped registrations, for the next ones: a
   // request's completion, driver timer and socket watches come and go
   // with every transfer.
   std::vector<Registration *> spareRecords;
   std::vector<RegistrationMap::node_type> spareNodes;
};

constexpr size_t kMaxSpares = 256;

Adapter g;

void OnTimer(uv_timer_t *timer);
void OnIdle(uv_idle_t *idle);
int UpdateWatch(FdWatch *w, bool force);

void CloseHandle(uv_handle_t *handle, uv_close_cb freeIt);

// Frees a record that is not kept: at once, or once libuv has closed its
// timer.
void Dispose(Registration *r)
{
   if (!r->hasTimer) {
      delete r;
      return;
   }
   CloseHandle(reinterpret_cast<uv_handle_t *>(&r->timer), [](uv_handle_t *h) {
      delete static_cast<Registration *>(h->data);
      g.pendingCloses--;
   });
}

// A record that is registered no more (its timer, if it has one, is
// stopped and cannot fire): kept, timer and all, for the next one.
void Recycle(Registration *r)
{
   if (g.spareRecords.size() >= kMaxSpares || g.detaching) {
      Dispose(r);
      return;
   }
   try {
      g.spareRecords.push_back(r);
   } catch (...) {
      Dispose(r);
      return;
   }
   r->prev = r->next = r;
   r->delayUs = 0;
   r->dueNs = 0;
   r->watch = nullptr;
}

void KeepNode(RegistrationMap::node_type &&node)
{
   if (node.empty() || g.spareNodes.size() >= kMaxSpares || g.detaching) return;
   try {
      g.spareNodes.push_back(std::move(node));
   } catch (...) { // the node goes with `node`
   }
}

// The registration of key, found or made (fresh = made) with one probe of
// the map: every host call of a transfer goes through here.
RegistrationMap::iterator Lookup(const Key &key, bool *fresh)
{
   RegistrationMap::iterator it;
   if (!g.spareNodes.empty()) {
      auto node = std::move(g.spareNodes.back());
      g.spareNodes.pop_back();
      node.key() = key;
      node.mapped() = nullptr;
      auto ins = g.registrations.insert(std::move(node));
      KeepNode(std::move(ins.node)); // back if key was there already
      it = ins.position;
      *fresh = ins.inserted;
   } else {
      auto ins = g.registrations.try_emplace(key, nullptr);
      it = ins.first;
      *fresh = ins.second;
   }
   if (!*fresh) return it;
   Registration *r;
   if (!g.spareRecords.empty()) {
      r = g.spareRecords.back();
      g.spareRecords.pop_back();
   } else {
      try {
         r = new Registration;
      } catch (...) {
         KeepNode(g.registrations.extract(it));
         throw;
      }
   }
   r->key = key;
   r->callback = key.Callback();
   r->clientData = key.ClientData();
   it->second = r;
   return it;
}

// Microseconds to libuv milliseconds, rounded up (never early).
uint64_t CeilMs(uint64_t us)
{
   return us / 1000 + (us % 1000 != 0);
}

void CloseHandle(uv_handle_t *handle, uv_close_cb freeIt)
{
   g.pendingCloses++;
   uv_close(handle, freeIt);
}

void StartTimer(Registration *r, uint64_t us)
{
   uv_timer_start(&r->timer, OnTimer, CeilMs(us), 0);
}

void Disarm(Registration *r)
{
   if (r->hasTimer) uv_timer_stop(&r->timer);
   if (r->Linked()) {
      r->Unlink();
      if (!g.dueNow.Linked()) uv_idle_stop(&g.idle);
   }
}

void Arm(Registration *r)
{
   Disarm(r);
   if (r->delayUs == 0) {
      g.dueNow.PushBack(r);
      uv_idle_start(&g.idle, OnIdle);
      return;
   }
   // The loop's clock is cached (and coarse): refresh it so the delay is
   // measured from now; OnTimer still checks uv_hrtime, so never early.
   if (!r->hasTimer) {
      uv_timer_init(g.loop, &r->timer); // cannot fail on a live loop
      r->timer.data = r;
      r->hasTimer = true;
   }
   uv_update_time(g.loop);
   uint64_t us = static_cast<uint64_t>(r->delayUs);
   uint64_t now = uv_hrtime();
   r->dueNs = us > (UINT64_MAX - now) / 1000 ? UINT64_MAX : now + us * 1000;
   StartTimer(r, us);
}

// Unlinks r from everything; its memory goes once no callback can reach it.
void Drop(RegistrationMap::iterator it)
{
   Registration *r = it->second;
   KeepNode(g.registrations.extract(it));
   if (r->key.kind == SKIFF_POLL_TIMER) {
      Disarm(r);
      Recycle(r);
      return;
   }
   FdWatch *w = r->watch;
   (r->key.flags == SKIFF_POLL_SOCKET_READABLE ? w->reader : w->writer) = nullptr;
   UpdateWatch(w, false);
   Recycle(r);
}

void Fire(Registration *r)
{
   SkiffPollCallback callback = r->callback;
   void *clientData = r->clientData;
   if (r->key.flags == SKIFF_POLL_PERIODIC)
      Arm(r);
   else
      Drop(g.registrations.find(r->key)); // a one-shot timer is gone once it fires
   callback(clientData);                  // r may be gone from here on: not touched again
}

void OnTimer(uv_timer_t *timer)
{
   auto *r = static_cast<Registration *>(timer->data);
   uint64_t now = uv_hrtime();
   if (now < r->dueNs) { // libuv's coarse millisecond clock: not quite due yet
      StartTimer(r, (r->dueNs - now + 999) / 1000);
      return;
   }
   Fire(r);
}

// One batch per turn: what is queued while the batch runs waits for the
// next turn (while the idle handle is active, libuv polls without waiting).
void OnIdle(uv_idle_t *)
{
   Link batch; // a removal unlinks from here too
   batch.TakeAll(&g.dueNow);
   while (batch.Linked()) {
      auto *r = static_cast<Registration *>(batch.next);
      r->Unlink();
      Fire(r);
   }
   if (!g.dueNow.Linked()) uv_idle_stop(&g.idle);
}

void OnPoll(uv_poll_t *poll, int status, int events)
{
   auto *w = static_cast<FdWatch *>(poll->data);
   if (status < 0) events = UV_READABLE | UV_WRITABLE; // let the owner see the error
   if ((events & UV_READABLE) && w->reader) w->reader->callback(w->reader->clientData);
   // Re-checked: the reader may have removed or replaced the writer.
   if ((events & UV_WRITABLE) && w->writer) w->writer->callback(w->writer->clientData);
   // libuv stops a poll handle that reported an error: watch on until removed.
   if (status < 0 && !w->closing) UpdateWatch(w, true);
}

// Makes the poll handle's mask follow w's registrations; closes it when
// none is left.  Returns a libuv error code.
int UpdateWatch(FdWatch *w, bool force)
{
   int events = (w->reader ? UV_READABLE : 0) | (w->writer ? UV_WRITABLE : 0);
   if (events == 0) {
      g.watches.Erase(w->fd);
      w->closing = true;
      CloseHandle(reinterpret_cast<uv_handle_t *>(&w->poll), [](uv_handle_t *h) {
         delete static_cast<FdWatch *>(h->data);
         g.pendingCloses--;
      });
      return 0;
   }
   if (events == w->events && !force) return 0;
   w->events = events;
   return uv_poll_start(&w->poll, events, OnPoll);
}

int32_t RegisterTimer(const Key &key, int64_t delayUs)
{
   if (delayUs < 0) return -1;
   bool fresh;
   Registration *r = Lookup(key, &fresh)->second;
   r->delayUs = delayUs; // re-registering re-arms with the new delay
   Arm(r);
   return 0;
}

// Takes a registration just made by Lookup out again.
void Forget(RegistrationMap::iterator it)
{
   Registration *r = it->second;
   KeepNode(g.registrations.extract(it));
   Recycle(r);
}

int32_t RegisterSocket(const Key &key, int64_t info)
{
   const auto fd = static_cast<uv_os_sock_t>(info);
   if (info < 0 || static_cast<int64_t>(fd) != info) return -1;
   const bool reading = key.flags == SKIFF_POLL_SOCKET_READABLE;
   bool freshKey;
   auto it = Lookup(key, &freshKey);
   Registration *r = it->second;
   if (!freshKey && r->watch->fd == fd) return 0; // already watched

   // The FdWatch of fd, new if fd has none yet.
   FdWatch *w = g.watches.Find(fd);
   if (w) {
      if (reading ? w->reader : w->writer) { // another key holds that slot
         if (freshKey) Forget(it);
         return -1;
      }
   } else {
      // A refused registration holds nothing: the key just made goes
      // again when the watch cannot be made.
      std::unique_ptr<FdWatch> made;
      try {
         made = std::make_unique<FdWatch>();
         made->fd = fd;
         g.watches.Set(fd, made.get());
      } catch (...) {
         if (freshKey) Forget(it);
         return -1;
      }
      if (uv_poll_init_socket(g.loop, &made->poll, fd) != 0) {
         g.watches.Erase(fd);
         if (freshKey) Forget(it);
         return -1;
      }
      made->poll.data = made.get();
      w = made.release(); // Detach closes it should nothing ever use it
   }

   if (!freshKey) { // re-pointed at another fd: leave the old one
      (reading ? r->watch->reader : r->watch->writer) = nullptr;
      UpdateWatch(r->watch, false);
   }
   r->watch = w;
   (reading ? w->reader : w->writer) = r;
   if (UpdateWatch(w, false) != 0) {
      Drop(it);
      return -1;
   }
   return 0;
}

} // namespace

extern "C" {

SKIFF_UV_EXTERN bool SKIFF_CALL SkiffUv_Attach(uv_loop_t *loop)
{
   if (!loop || g.loop) return false;
   if (uv_idle_init(loop, &g.idle) != 0) return false;
   g.loop = loop;
   return true;
}

SKIFF_UV_EXTERN int32_t SKIFF_CALL SkiffUv_Register(uint32_t classSet, uint32_t flags,
                                                    SkiffPollCallback callback, void *clientData,
                                                    uint32_t kind, int64_t info, void * /*lock*/)
{
   if (!g.loop || g.detaching || !callback || classSet != SKIFF_POLL_CLASS_DEFAULT) return -1;
   const Key key = MakeKey(classSet, flags, callback, clientData, kind);
   try {
      if (skiff_adapter::IsTimer(kind, flags)) return RegisterTimer(key, info);
      if (skiff_adapter::IsSocketWatch(kind, flags)) return RegisterSocket(key, info);
   } catch (...) { // std::bad_alloc: refused, and nothing new is registered
   }
   return -1;
}

SKIFF_UV_EXTERN void SKIFF_CALL SkiffUv_Remove(uint32_t classSet, uint32_t flags,
                                               SkiffPollCallback callback, void *clientData,
                                               uint32_t kind)
{
   if (!g.loop) return;
   auto it = g.registrations.find(MakeKey(classSet, flags, callback, clientData, kind));
   if (it != g.registrations.end()) Drop(it);
}

SKIFF_UV_EXTERN size_t SKIFF_CALL SkiffUv_RegistrationCount(void)
{
   return g.registrations.size();
}

SKIFF_UV_EXTERN void SKIFF_CALL SkiffUv_Detach(void)
{
   if (!g.loop || g.detaching) return;
   g.detaching = true;
   while (!g.registrations.empty()) Drop(g.registrations.begin());
   while (FdWatch *w = g.watches.Any()) UpdateWatch(w, false); // none left in practice
   for (Registration *r : g.spareRecords) Dispose(r);
   g.spareRecords.clear();
   g.spareNodes.clear();
   CloseHandle(reinterpret_cast<uv_handle_t *>(&g.idle), [](uv_handle_t *) { g.pendingCloses--; });
   while (g.pendingCloses > 0) uv_run(g.loop, UV_RUN_NOWAIT);
   g.loop = nullptr;
   g.detaching = false;
}

} // extern "C"
