// A host poll loop for tests: records every register and remove call the
// library makes, and can run the registrations for real with poll(2), so
// that the same loop serves exact-call assertions and small transfers.
#ifndef SKIFF_TESTS_TEST_LOOP_H
#define SKIFF_TESTS_TEST_LOOP_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "skiff.h"

namespace skiff_test {

struct HostCall {
   bool isRegister;
   uint32_t classSet;
   uint32_t flags;
   SkiffPollCallback callback;
   void *clientData;
   uint32_t kind;
   int64_t info; // register only
   void *lock;   // register only
   bool operator==(const HostCall &o) const
   {
      return isRegister == o.isRegister && classSet == o.classSet && flags == o.flags &&
             callback == o.callback && clientData == o.clientData && kind == o.kind &&
             (!isRegister || info == o.info);
   }
};

std::string Describe(const HostCall &call);

class TestLoop {
public:
   // Installs this loop as the target of the two host functions below.
   TestLoop();
   ~TestLoop();

   static int32_t SKIFF_CALL Register(uint32_t classSet, uint32_t flags, SkiffPollCallback cb,
                                      void *clientData, uint32_t kind, int64_t info, void *lock);
   static void SKIFF_CALL Remove(uint32_t classSet, uint32_t flags, SkiffPollCallback cb,
                                 void *clientData, uint32_t kind);

   // Status the next registrations of a periodic timer return (0 = accept).
   int32_t periodicStatus = 0;

   std::vector<HostCall> calls;
   void ClearCalls() { calls.clear(); }
   // Removals of nothing registered, and callbacks run, since creation.
   uint64_t absentRemovals = 0;
   uint64_t callbacksRun = 0;

   size_t RegistrationCount() const { return registrations_.size(); }
   bool IsRegistered(uint32_t flags, SkiffPollCallback cb, void *clientData, uint32_t kind) const;
   // The registered delay (timer) or socket (socket watch), or -1.
   int64_t InfoOf(uint32_t flags, SkiffPollCallback cb, void *clientData, uint32_t kind) const;

   // One turn: waits at most maxWaitMs for sockets or the next timer, then
   // fires what is due.  Returns false when nothing is registered.
   bool RunOnce(int maxWaitMs = 100);
   // Runs turns until done() is true or timeoutMs passes; true if done.
   bool RunUntil(const std::function<bool()> &done, int timeoutMs);

private:
   using Key = std::tuple<uint32_t, uint32_t, SkiffPollCallback, void *, uint32_t>;
   struct Registration {
      int64_t info;
      uint64_t dueUs; // timers
      uint64_t serial;
   };
   std::map<Key, Registration> registrations_;
   uint64_t serial_ = 0;
};

uint64_t NowUs();

} // namespace skiff_test

#endif
