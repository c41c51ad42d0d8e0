/*
 * skiff_uv.h - the host poll loop of Skiff on a libuv loop.
 *
 * libskiff_uv implements the two host functions Skiff_Init takes on top of
 * one uv_loop_t:
 *
 *     uv_loop_t *loop = uv_default_loop();
 *     SkiffUv_Attach(loop);
 *     Skiff_Init(SkiffUv_Register, SkiffUv_Remove);
 *     ... send requests ...
 *     uv_run(loop, UV_RUN_DEFAULT);      // returns when nothing is registered
 *     Skiff_Shutdown();
 *     SkiffUv_Detach();                  // closes what is left, runs the loop dry
 *
 * Registrations are keyed by (class set, flags, callback, client data,
 * kind).  One-shot timers are gone once fired; periodic timers and socket
 * watches stay until removed; a delay of 0 runs at a later turn of the
 * loop; no callback ever runs from inside SkiffUv_Register or
 * SkiffUv_Remove; removing what is not registered does nothing; a removal
 * before firing guarantees no firing, also from inside another callback
 * of the same turn.  Readable and writable watches of one socket are
 * registered separately and share one libuv poll handle.
 *
 * Like Skiff itself, the adapter is single-threaded: call it on the
 * loop's thread only.  One fd has at most one readable and one writable
 * watch (a second key for the same fd and direction is refused), and a
 * watched socket is made non-blocking by libuv.
 */
#ifndef SKIFF_UV_H
#define SKIFF_UV_H

#include <stddef.h>
#include <stdint.h>
#include <uv.h>
#include "skiff.h"

#if defined(_WIN32)
#  if defined(SKIFF_UV_BUILDING)
#    define SKIFF_UV_EXTERN __declspec(dllexport)
#  elif defined(SKIFF_STATIC)
#    define SKIFF_UV_EXTERN
#  else
#    define SKIFF_UV_EXTERN __declspec(dllimport)
#  endif
#elif defined(SKIFF_UV_BUILDING) && defined(__GNUC__)
#  define SKIFF_UV_EXTERN __attribute__((visibility("default")))
#else
#  define SKIFF_UV_EXTERN
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Binds the adapter to loop.  False if it is already attached to a loop
 * (detach first) or loop is NULL. */
SKIFF_UV_EXTERN bool SKIFF_CALL SkiffUv_Attach(uv_loop_t *loop);

/* The SkiffPollCallbackProc to hand to Skiff_Init: 0 on success, -1 when
 * not attached or the arguments are invalid (unknown kind or flags, a
 * negative delay, a NULL callback), libuv refused the socket, or memory
 * ran out; a refused registration holds nothing. */
SKIFF_UV_EXTERN int32_t SKIFF_CALL SkiffUv_Register(uint32_t classSet, uint32_t flags,
                                                    SkiffPollCallback callback,
                                                    void *clientData, uint32_t kind,
                                                    int64_t info, void *lock);

/* The SkiffPollCallbackRemoveProc to hand to Skiff_Init. */
SKIFF_UV_EXTERN void SKIFF_CALL SkiffUv_Remove(uint32_t classSet, uint32_t flags,
                                               SkiffPollCallback callback, void *clientData,
                                               uint32_t kind);

/* Number of registrations currently held (timers and socket watches). */
SKIFF_UV_EXTERN size_t SKIFF_CALL SkiffUv_RegistrationCount(void);

/* Drops every registration, closes the adapter's libuv handles, runs the
 * loop until they are closed, and unbinds the loop.  Not from inside a
 * callback of the loop (uv_run cannot be re-entered). */
SKIFF_UV_EXTERN void SKIFF_CALL SkiffUv_Detach(void);

#ifdef __cplusplus
}
#endif

#endif /* SKIFF_UV_H */
