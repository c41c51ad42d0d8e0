/*
 * skiff_event.h - the host poll loop of Skiff on a libevent 2 event_base.
 *
 *     struct event_base *base = event_base_new();
 *     SkiffEvent_Attach(base);
 *     Skiff_Init(SkiffEvent_Register, SkiffEvent_Remove);
 *     ... send requests ...
 *     event_base_dispatch(base);     // returns when nothing is registered
 *     Skiff_Shutdown();
 *     SkiffEvent_Detach();
 *     event_base_free(base);
 *
 * Every registration is one libevent event: a timer, or a persistent
 * EV_READ or EV_WRITE event on its fd (a readable and a writable watch of
 * one fd are two events).  The adapter keeps the host contract of skiff.h:
 * see "The host poll loop" there.  Timers never fire early, whatever the
 * clock libevent uses.  Single-threaded: call it on the loop's thread only.
 */
#ifndef SKIFF_EVENT_H
#define SKIFF_EVENT_H

#include <stddef.h>
#include <stdint.h>
#include <event2/event.h>
#include "skiff.h"

#if defined(_WIN32)
#  if defined(SKIFF_EVENT_BUILDING)
#    define SKIFF_EVENT_EXTERN __declspec(dllexport)
#  elif defined(SKIFF_STATIC)
#    define SKIFF_EVENT_EXTERN
#  else
#    define SKIFF_EVENT_EXTERN __declspec(dllimport)
#  endif
#elif defined(SKIFF_EVENT_BUILDING) && defined(__GNUC__)
#  define SKIFF_EVENT_EXTERN __attribute__((visibility("default")))
#else
#  define SKIFF_EVENT_EXTERN
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Binds the adapter to base.  False if base is NULL or the adapter is
 * already attached (detach first). */
SKIFF_EVENT_EXTERN bool SKIFF_CALL SkiffEvent_Attach(struct event_base *base);

/* The SkiffPollCallbackProc to hand to Skiff_Init: 0 on success, -1 when
 * not attached, for invalid arguments (unknown kind or flags, a negative
 * delay or socket, a NULL callback), or when libevent refused the event. */
SKIFF_EVENT_EXTERN int32_t SKIFF_CALL SkiffEvent_Register(uint32_t classSet, uint32_t flags,
                                                          SkiffPollCallback callback,
                                                          void *clientData, uint32_t kind,
                                                          int64_t info, void *lock);

/* The SkiffPollCallbackRemoveProc to hand to Skiff_Init. */
SKIFF_EVENT_EXTERN void SKIFF_CALL SkiffEvent_Remove(uint32_t classSet, uint32_t flags,
                                                     SkiffPollCallback callback,
                                                     void *clientData, uint32_t kind);

/* Number of registrations currently held (timers and socket watches). */
SKIFF_EVENT_EXTERN size_t SKIFF_CALL SkiffEvent_RegistrationCount(void);

/* Frees every registration's event and unbinds the base.  The base itself
 * stays the caller's. */
SKIFF_EVENT_EXTERN void SKIFF_CALL SkiffEvent_Detach(void);

#ifdef __cplusplus
}
#endif

#endif /* SKIFF_EVENT_H */
