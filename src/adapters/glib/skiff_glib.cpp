/*
 * skiff_glib.cpp - Skiff's host poll loop on a GLib GMainContext (see
 * skiff_glib.h).
 *
 * One GSource per (class set, flags, callback, client data, kind), of one
 * source type without prepare or check: GLib dispatches it when its ready
 * time has come (timers) or its fd reported the condition (sockets).  A
 * removed registration's source is destroyed at once, which keeps GLib
 * from dispatching it even when it is already due in the current
 * iteration; GLib holds a reference on a source while dispatching it, so
 * it may be destroyed from inside its own callback.
 */
#include "skiff_glib.h"

#include "common/registration_key.h"

#include <unordered_map>

namespace {

using skiff_adapter::Key;
using skiff_adapter::KeyHash;
using skiff_adapter::MakeKey;

struct Source {
   GSource base; // first: GLib allocates the whole record
   Key key;
   int64_t info;   // delay in microseconds, or the socket
   gpointer fdTag; // sockets: the tag of g_source_add_unix_fd
};

// Owns one reference on each source; destroying it detaches the source.
struct SourceRef {
   Source *s = nullptr;
   SourceRef() = default;
   explicit SourceRef(Source *source) : s(source) {}
   SourceRef(const SourceRef &) = delete;
   SourceRef &operator=(const SourceRef &) = delete;
   ~SourceRef()
   {
      if (s) {
         g_source_destroy(&s->base);
         g_source_unref(&s->base);
      }
   }
};

struct Adapter {
   GMainContext *context = nullptr;
   bool attached = false;
   std::unordered_map<Key, SourceRef, KeyHash> registrations;
};

Adapter g;

void SetDue(Source *s)
{
   const gint64 now = g_get_monotonic_time();
   const gint64 delay = static_cast<gint64>(s->info);
   g_source_set_ready_time(&s->base, delay > G_MAXINT64 - now ? G_MAXINT64 : now + delay);
}

gboolean Dispatch(GSource *base, GSourceFunc, gpointer)
{
   auto *s = reinterpret_cast<Source *>(base);
   auto callback = s->key.Callback();
   auto *clientData = s->key.ClientData();
   if (s->key.kind == SKIFF_POLL_SOCKET) {
      if (g_source_query_unix_fd(base, s->fdTag) == 0) return G_SOURCE_CONTINUE;
      callback(clientData); // the source may be destroyed from here on
      return G_SOURCE_CONTINUE;
   }
   if (s->key.flags == SKIFF_POLL_PERIODIC) {
      SetDue(s);
   } else {
      g_source_set_ready_time(base, -1);
      g.registrations.erase(s->key); // a one-shot timer is gone once it fires
   }
   callback(clientData);
   return G_SOURCE_CONTINUE; // a destroyed source is not dispatched again
}

GSourceFuncs kFuncs = {nullptr, nullptr, Dispatch, nullptr, nullptr, nullptr};

Source *NewSource(const Key &key, int64_t info)
{
   auto *s = reinterpret_cast<Source *>(g_source_new(&kFuncs, sizeof(Source)));
   s->key = key;
   s->info = info;
   s->fdTag = nullptr;
   return s;
}

int32_t Register(const Key &key, int64_t info)
{
   auto it = g.registrations.find(key);
   if (key.kind == SKIFF_POLL_TIMER) {
      if (info < 0) return -1;
      if (it != g.registrations.end()) { // a registered key is re-armed with the new delay
         it->second.s->info = info;
         SetDue(it->second.s);
         return 0;
      }
   } else {
      if (info < 0 || info > G_MAXINT) return -1;
      if (it != g.registrations.end()) {
         if (it->second.s->info == info) return 0; // already watched
         g.registrations.erase(it);                // re-pointed at another fd
      }
   }
   auto slot = g.registrations.try_emplace(key).first; // may throw: nothing made yet
   Source *s = NewSource(key, info);
   slot->second.s = s;
   if (key.kind == SKIFF_POLL_TIMER) {
      SetDue(s);
   } else {
      const auto cond = key.flags == SKIFF_POLL_SOCKET_READABLE ? G_IO_IN | G_IO_HUP | G_IO_ERR
                                                                : G_IO_OUT | G_IO_HUP | G_IO_ERR;
      s->fdTag =
         g_source_add_unix_fd(&s->base, static_cast<gint>(info), static_cast<GIOCondition>(cond));
   }
   g_source_attach(&s->base, g.context);
   return 0;
}

} // namespace

extern "C" {

SKIFF_GLIB_EXTERN bool SKIFF_CALL SkiffGlib_Attach(GMainContext *context)
{
   if (g.attached) return false;
   g.context = context;
   g.attached = true;
   return true;
}

SKIFF_GLIB_EXTERN int32_t SKIFF_CALL SkiffGlib_Register(uint32_t classSet, uint32_t flags,
                                                        SkiffPollCallback callback,
                                                        void *clientData, uint32_t kind,
                                                        int64_t info, void * /*lock*/)
{
   if (!g.attached || !callback || classSet != SKIFF_POLL_CLASS_DEFAULT) return -1;
   if (!skiff_adapter::IsTimer(kind, flags) && !skiff_adapter::IsSocketWatch(kind, flags))
      return -1;
   try {
      return Register(MakeKey(classSet, flags, callback, clientData, kind), info);
   } catch (...) { // std::bad_alloc
      return -1;
   }
}

SKIFF_GLIB_EXTERN void SKIFF_CALL SkiffGlib_Remove(uint32_t classSet, uint32_t flags,
                                                   SkiffPollCallback callback, void *clientData,
                                                   uint32_t kind)
{
   if (g.attached) g.registrations.erase(MakeKey(classSet, flags, callback, clientData, kind));
}

SKIFF_GLIB_EXTERN size_t SKIFF_CALL SkiffGlib_RegistrationCount(void)
{
   return g.registrations.size();
}

SKIFF_GLIB_EXTERN void SKIFF_CALL SkiffGlib_Detach(void)
{
   g.registrations.clear();
   g.context = nullptr;
   g.attached = false;
}

} // extern "C"
