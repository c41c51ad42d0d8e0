/*
 * gate.h - the one way in and out of the library for every exported
 * function and every host callback, and the one way caller code runs
 * inside libcurl.
 *
 * An exported call or host callback opens a SkiffApiScope as its first
 * line.  Work that libcurl cannot take while it is on the stack (see
 * deferred.cpp) is recorded wherever it arises and carried out by the
 * gate alone: when the outermost scope leaves with libcurl off the stack.
 * No other place runs it, so no function below the gate may rely on the
 * work being done before it returns, and none frees a request or the
 * library under a caller that still holds it.
 *
 * Caller code that runs inside libcurl (the progress procedures, the
 * operations of a caller's source, the TLS context procedure) goes
 * through SkiffRunCallerCode, which counts libcurl on the stack for it and
 * tells whether the transfer still runs afterwards.
 */
#ifndef SKIFF_CORE_GATE_H
#define SKIFF_CORE_GATE_H

#include <cstdint>

#include "core/core.h"
#include "core/request_life.h"

// Scopes of the gate now open (exported calls and host callbacks, nested
// ones included).
extern int32_t skiffApiDepth;

// Opened first by every exported function and every host callback the
// library registers.  Any of them that leaves with libcurl off the stack
// applies the library-wide settings recorded inside libcurl; the
// outermost one then carries out the deferred work, which may free
// requests and end the library (a return value is computed before it
// runs).  A call nested in another (an exported call from a completion
// procedure, a driver pass inside an exported call) thus never frees what
// the outer one still holds.
//
// A host callback of the library's other than the delivery opens it with
// SKIFF_FROM_HOST: when the host refused both the delivery callback and
// the retry timer, nothing registered would bring the completions owed,
// and they are delivered as that callback ends, after the deferred work
// (SkiffDeliverStranded).
enum SkiffGateEntry { SKIFF_FROM_CALLER, SKIFF_FROM_HOST };
struct SkiffApiScope {
   explicit SkiffApiScope(SkiffGateEntry entry = SKIFF_FROM_CALLER)
       : fromHost(entry == SKIFF_FROM_HOST)
   {
      ++skiffApiDepth;
   }
   ~SkiffApiScope();
   SkiffApiScope(const SkiffApiScope &) = delete;
   SkiffApiScope &operator=(const SkiffApiScope &) = delete;

private:
   bool fromHost;
};

// Runs call() (caller code) as libcurl's callbacks run: what it asks of
// the library that libcurl cannot take now waits until libcurl has
// returned.  True when the request's transfer still runs afterwards; false
// when the code cancelled, freed or failed it, or shut the library down
// (the record is still valid until the gate lets go).
template <typename Call>
inline bool SkiffRunCallerCode(const SkiffRequest *request, Call &&call)
{
   SkiffCurlCallbackScope scope;
   call();
   return !SkiffTransferStopped(request);
}

// A library-wide setting made where libcurl refuses it (inside one of its
// callbacks): apply(value) runs when the gate next leaves with libcurl off
// the stack, before the deferred work.  A later record for the same apply
// replaces the earlier.  Dropped when the library ends first.
void SkiffRecordSetting(void (*apply)(uint32_t value), uint32_t value);

#endif /* SKIFF_CORE_GATE_H */
