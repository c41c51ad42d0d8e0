/*
 * Stands in for a host event loop: the static register and remove functions find the live loop
 * through one file-level pointer, log the call, then update a map keyed by class, flags, callback,
 * client data and kind. RunOnce turns that map into a poll call, collects the ready sockets and
 * due timers, and runs their callbacks, which may themselves register and remove. Serial numbers
 * tell a registration from a later one under the same key. RunUntil repeats such turns until a
 * condition holds. A loop must exist before registrations can succeed, and nothing here takes a
 * lock, so use stays on one thread.
 */
#include "test_loop.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace skiff_test {

namespace {
// The host functions carry no loop argument, so this is how they reach their object; the newest
// loop constructed takes over.
TestLoop *current = nullptr;
}

uint64_t NowUs()
{
   return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

std::string Describe(const HostCall &c)
{
   char text[200];
   // Cuts the text at 199 characters if need be; the lock is left out.
   snprintf(text, sizeof text, "%s(class %u, flags 0x%x, cb %p, data %p, kind %u, info %lld)",
            c.isRegister ? "register" : "remove", c.classSet, c.flags,
            reinterpret_cast<void *>(c.callback), c.clientData, c.kind,
            static_cast<long long>(c.info));
   return text;
}

TestLoop::TestLoop()
{
   current = this;
}

TestLoop::~TestLoop()
{
   // A loop destroyed after a newer one was created must not disconnect the newer one.
   if (current == this) {
      current = nullptr;
   }
}

int32_t SKIFF_CALL TestLoop::Register(uint32_t classSet, uint32_t flags, SkiffPollCallback cb,
                                      void *clientData, uint32_t kind, int64_t info, void *lock)
{
   TestLoop *loop = current;
   if (loop == nullptr) {
      return -1;
   }
   // Logged before the refusal below, so a refused call still shows up in calls, though it leaves
   // no registration.
   loop->calls.push_back({true, classSet, flags, cb, clientData, kind, info, lock});
   if (kind == SKIFF_POLL_TIMER && flags == SKIFF_POLL_PERIODIC && loop->periodicStatus != 0) {
      return loop->periodicStatus;
   }
   // A fresh serial even for a known key: a turn already under way then sees that the entry it
   // collected was replaced.
   Registration reg{info, 0, loop->serial_++};
   if (kind == SKIFF_POLL_TIMER) {
      // A negative delay counts as due at once.
      reg.dueUs = NowUs() + static_cast<uint64_t>(info < 0 ? 0 : info);
   }
   loop->registrations_[Key(classSet, flags, cb, clientData, kind)] = reg;
   return 0;
}

void SKIFF_CALL TestLoop::Remove(uint32_t classSet, uint32_t flags, SkiffPollCallback cb,
                                 void *clientData, uint32_t kind)
{
   TestLoop *loop = current;
   if (loop == nullptr) {
      return;
   }
   loop->calls.push_back({false, classSet, flags, cb, clientData, kind, 0, nullptr});
   if (loop->registrations_.erase(Key(classSet, flags, cb, clientData, kind)) == 0) {
      loop->absentRemovals++;
   }
}

bool TestLoop::IsRegistered(uint32_t flags, SkiffPollCallback cb, void *clientData,
                            uint32_t kind) const
{
   return registrations_.count(Key(SKIFF_POLL_CLASS_DEFAULT, flags, cb, clientData, kind)) != 0;
}

int64_t TestLoop::InfoOf(uint32_t flags, SkiffPollCallback cb, void *clientData,
                         uint32_t kind) const
{
   auto it = registrations_.find(Key(SKIFF_POLL_CLASS_DEFAULT, flags, cb, clientData, kind));
   return it == registrations_.end() ? -1 : it->second.info;
}

bool TestLoop::RunOnce(int maxWaitMs)
{
   if (registrations_.empty()) {
      return false;
   }
   // Snapshot what may fire this turn; anything removed meanwhile is skipped.
   uint64_t now = NowUs();
   // The maximum stands for "no timer", in which case the wait is maxWaitMs.
   uint64_t nextDue = UINT64_MAX;
   std::vector<pollfd> fds;
   std::vector<Key> socketKeys;
   for (const auto &entry : registrations_) {
      uint32_t kind = std::get<4>(entry.first);
      if (kind == SKIFF_POLL_TIMER) {
         nextDue = std::min(nextDue, entry.second.dueUs);
      } else {
         uint32_t flags = std::get<1>(entry.first);
         short events = flags == SKIFF_POLL_SOCKET_READABLE ? POLLIN : POLLOUT;
         fds.push_back({static_cast<int>(entry.second.info), events, 0});
         socketKeys.push_back(entry.first);
      }
   }
   int wait = maxWaitMs;
   if (nextDue != UINT64_MAX) {
      // Rounds up to whole milliseconds: 1500 us waits 2 ms. Rounding down would wake after 1 ms,
      // before the timer is due.
      uint64_t untilDue = nextDue > now ? (nextDue - now + 999) / 1000 : 0;
      wait = static_cast<int>(std::min<uint64_t>(untilDue, static_cast<uint64_t>(maxWaitMs)));
   }
   // With no sockets this is a plain sleep until the next timer or the limit.
   poll(fds.data(), fds.size(), wait);

   std::vector<std::pair<Key, uint64_t>> due;
   for (size_t i = 0; i < fds.size(); i++) {
      // Errors and hang-ups set revents too, so they also run the callback. Index i matches in fds
      // and socketKeys.
      if (fds[i].revents != 0) {
         due.emplace_back(socketKeys[i], registrations_[socketKeys[i]].serial);
      }
   }
   // Read again after the wait, so timers that came due during it fire in this turn.
   now = NowUs();
   std::vector<std::pair<uint64_t, Key>> timers;
   for (const auto &entry : registrations_) {
      if (std::get<4>(entry.first) == SKIFF_POLL_TIMER && entry.second.dueUs <= now) {
         timers.emplace_back(entry.second.dueUs, entry.first);
      }
   }
   // Earliest due first. Sockets are already in the list, so they run ahead of the timers.
   std::sort(timers.begin(), timers.end(),
             [](const auto &a, const auto &b) { return a.first < b.first; });
   for (const auto &timer : timers) {
      due.emplace_back(timer.second, registrations_[timer.second].serial);
   }

   for (const auto &item : due) {
      auto it = registrations_.find(item.first);
      if (it == registrations_.end() || it->second.serial != item.second) {
         continue; // removed (or replaced) by an earlier callback of this turn
      }
      const Key key = item.first;
      SkiffPollCallback cb = std::get<2>(key);
      void *data = std::get<3>(key);
      // The map is brought up to date before the callback runs: a one-shot is gone by then and may
      // register its own key again. The callback may also erase entries, so the iterator is not
      // used after it.
      if (std::get<4>(key) == SKIFF_POLL_TIMER) {
         if (std::get<1>(key) == SKIFF_POLL_PERIODIC) {
            // Counts from now, not from the missed due time, so a late turn does not cause a burst
            // of catch-up calls.
            it->second.dueUs = NowUs() + static_cast<uint64_t>(it->second.info);
         } else {
            registrations_.erase(it);
         }
      }
      callbacksRun++;
      cb(data);
   }
   return true;
}

bool TestLoop::RunUntil(const std::function<bool()> &done, int timeoutMs)
{
   uint64_t end = NowUs() + static_cast<uint64_t>(timeoutMs) * 1000;
   while (!done()) {
      if (NowUs() >= end) {
         return false;
      }
      // Short turns of at most 20 ms keep checking done() and the deadline. False means nothing is
      // registered, so further waiting could not change anything.
      if (!RunOnce(20)) {
         if (done()) {
            return true;
         }
         return false;
      }
   }
   return true;
}

} // namespace skiff_test
