/*
 * skiff_glib.h - the host poll loop of Skiff on a GLib GMainContext.
 *
 *     GMainContext *context = g_main_context_default();
 *     SkiffGlib_Attach(context);
 *     Skiff_Init(SkiffGlib_Register, SkiffGlib_Remove);
 *     ... send requests ...
 *     while (SkiffGlib_RegistrationCount() > 0)   // or the host's GMainLoop
 *        g_main_context_iteration(context, TRUE);
 *     Skiff_Shutdown();
 *     SkiffGlib_Detach();
 *
 * Every registration is one GSource attached to the context: a timer is a
 * source with a ready time on the monotonic clock (microseconds, never
 * early), a socket watch a source polling its fd for G_IO_IN or G_IO_OUT
 * (a readable and a writable watch of one fd are two sources).  The
 * adapter keeps the host contract of skiff.h: see "The host poll loop"
 * there.  GLib's main loop has no "run until idle" of its own: the
 * registration count says when the library holds nothing.  Sources run at
 * G_PRIORITY_DEFAULT.  Single-threaded: call it on the thread that owns
 * the context only.  POSIX only (the sources poll file descriptors).
 */
#ifndef SKIFF_GLIB_H
#define SKIFF_GLIB_H

#include <stddef.h>
#include <stdint.h>
#include <glib.h>
#include "skiff.h"

#if defined(SKIFF_GLIB_BUILDING) && defined(__GNUC__)
#  define SKIFF_GLIB_EXTERN __attribute__((visibility("default")))
#else
#  define SKIFF_GLIB_EXTERN
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Binds the adapter to context (NULL: the global default context).
 * False if the adapter is already attached (detach first). */
SKIFF_GLIB_EXTERN bool SKIFF_CALL SkiffGlib_Attach(GMainContext *context);

/* The SkiffPollCallbackProc to hand to Skiff_Init: 0 on success, -1 when
 * not attached or for invalid arguments (unknown kind or flags, a negative
 * delay or socket, a NULL callback). */
SKIFF_GLIB_EXTERN int32_t SKIFF_CALL SkiffGlib_Register(uint32_t classSet, uint32_t flags,
                                                        SkiffPollCallback callback,
                                                        void *clientData, uint32_t kind,
                                                        int64_t info, void *lock);

/* The SkiffPollCallbackRemoveProc to hand to Skiff_Init. */
SKIFF_GLIB_EXTERN void SKIFF_CALL SkiffGlib_Remove(uint32_t classSet, uint32_t flags,
                                                   SkiffPollCallback callback,
                                                   void *clientData, uint32_t kind);

/* Number of registrations currently held (timers and socket watches). */
SKIFF_GLIB_EXTERN size_t SKIFF_CALL SkiffGlib_RegistrationCount(void);

/* Destroys every registration's source and unbinds the context. */
SKIFF_GLIB_EXTERN void SKIFF_CALL SkiffGlib_Detach(void);

#ifdef __cplusplus
}
#endif

#endif /* SKIFF_GLIB_H */
