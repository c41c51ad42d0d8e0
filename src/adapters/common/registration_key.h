/*
 * registration_key.h - what the compiled host adapters share: the key of
 * a registration, (class set, flags, callback, client data, kind), its
 * hash, and the test for the kinds and flags an adapter accepts.
 *
 * Internal to the adapter libraries: not installed, and the adapters
 * build with hidden visibility, so nothing here is exported.
 */
#ifndef SKIFF_ADAPTERS_REGISTRATION_KEY_H
#define SKIFF_ADAPTERS_REGISTRATION_KEY_H

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "skiff.h"

namespace skiff_adapter {

struct Key {
   uint32_t classSet, flags;
   uintptr_t callback, clientData;
   uint32_t kind;
   bool operator==(const Key &o) const
   {
      return std::tie(classSet, flags, callback, clientData, kind) ==
             std::tie(o.classSet, o.flags, o.callback, o.clientData, o.kind);
   }
   SkiffPollCallback Callback() const { return reinterpret_cast<SkiffPollCallback>(callback); }
   void *ClientData() const { return reinterpret_cast<void *>(clientData); }
};

struct KeyHash {
   size_t operator()(const Key &k) const
   {
      uint64_t h = k.clientData * 0x9E3779B97F4A7C15ull;
      h ^= k.callback + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
      h ^= (uint64_t{k.flags} << 32 | k.kind) + (uint64_t{k.classSet} << 16) + (h << 6) + (h >> 2);
      return static_cast<size_t>(h);
   }
};

inline Key MakeKey(uint32_t classSet, uint32_t flags, SkiffPollCallback callback, void *clientData,
                   uint32_t kind)
{
   return Key{classSet, flags, reinterpret_cast<uintptr_t>(callback),
              reinterpret_cast<uintptr_t>(clientData), kind};
}

// A one-shot or periodic timer.
inline bool IsTimer(uint32_t kind, uint32_t flags)
{
   return kind == SKIFF_POLL_TIMER && (flags == SKIFF_POLL_ONESHOT || flags == SKIFF_POLL_PERIODIC);
}

// A readable or writable socket watch.
inline bool IsSocketWatch(uint32_t kind, uint32_t flags)
{
   return kind == SKIFF_POLL_SOCKET &&
          (flags == SKIFF_POLL_SOCKET_READABLE || flags == SKIFF_POLL_SOCKET_WRITABLE);
}

} // namespace skiff_adapter

#endif // SKIFF_ADAPTERS_REGISTRATION_KEY_H
