// The Skiff client: Skiff on its libuv adapter, as an application uses it.
// A completion frees its request and sends the next one, so that the
// number in flight stays at the concurrency until the total is sent.
#include <dlfcn.h>

#include <cinttypes>
#include <cstdlib>
#include <tuple>
#include <unordered_map>

#include "bench.h"
#include "skiff.h"
#include "skiff_uv.h"

namespace bench {
namespace {

// Sends requests through Skiff with a Slot as client data; the completion, OnSent, checks the
// response, frees everything the request used and passes to LoadNext, which calls StartOne again.
// OnData takes part only when bodies are not kept, and counts their bytes instead. When events are
// counted, the Counting functions sit between the library and the libuv adapter and wrap a
// socket's callback in a Watch. S points to the Load on RunSkiff's stack and is valid only during
// that call.
struct Slot {
   uint64_t index;
   uint64_t bytes;
   bool receiving;
   SkiffSource *source;
};

Load *S;

// The counting host: socket watches go through one trampoline that
// counts each call; everything else passes straight to the adapter.
struct Watch {
   SkiffPollCallback callback;
   void *clientData;
};

// A removal names its watch by these three values, so they form the key under which registration
// stored it.
struct WatchKey {
   uint32_t flags;
   SkiffPollCallback callback;
   void *clientData;
   bool operator==(const WatchKey &o) const
   {
      return flags == o.flags && callback == o.callback && clientData == o.clientData;
   }
};

struct WatchKeyHash {
   size_t operator()(const WatchKey &k) const
   {
      // The callback is left out of the hash: equal keys still hash alike, and operator== tells
      // the others apart.
      return std::hash<void *>()(k.clientData) * 31 + k.flags;
   }
};

// Owns the Watch objects: one is added after a successful registration and deleted on removal.
std::unordered_map<WatchKey, Watch *, WatchKeyHash> watches;

void SKIFF_CALL CountingTrampoline(void *clientData)
{
   Watch *w = static_cast<Watch *>(clientData);
   S->result.events++;
   w->callback(w->clientData); // may remove w: not touched afterwards
}

// The adapter gets the trampoline with w as its client data. A repeated registration reuses the
// old Watch, so the adapter sees the same pointer again. On failure a new Watch is deleted and an
// old one stays.
int32_t SKIFF_CALL CountingRegister(uint32_t classSet, uint32_t flags, SkiffPollCallback callback,
                                    void *clientData, uint32_t kind, int64_t info, void *lock)
{
   if (kind != SKIFF_POLL_SOCKET) {
      return SkiffUv_Register(classSet, flags, callback, clientData, kind, info, lock);
   }
   WatchKey key{flags, callback, clientData};
   auto it = watches.find(key);
   Watch *w = it != watches.end() ? it->second : new Watch{callback, clientData};
   int32_t rc = SkiffUv_Register(classSet, flags, CountingTrampoline, w, kind, info, lock);
   if (it == watches.end()) {
      if (rc == 0) {
         watches.emplace(key, w);
      } else {
         delete w;
      }
   }
   return rc;
}

// The adapter was given the trampoline and w, so the removal must name these and not the caller's
// own pair. w is deleted only after that call. A socket watch that was never stored is ignored.
void SKIFF_CALL CountingRemove(uint32_t classSet, uint32_t flags, SkiffPollCallback callback,
                               void *clientData, uint32_t kind)
{
   if (kind != SKIFF_POLL_SOCKET) {
      SkiffUv_Remove(classSet, flags, callback, clientData, kind);
      return;
   }
   auto it = watches.find(WatchKey{flags, callback, clientData});
   if (it == watches.end()) {
      return;
   }
   Watch *w = it->second;
   watches.erase(it);
   SkiffUv_Remove(classSet, flags, CountingTrampoline, w, kind);
   delete w;
}

bool SKIFF_CALL OnData(SkiffRequest *, uint32_t dataSize, const void *, uint64_t, uint64_t,
                       uint64_t, void *clientData)
{
   Slot *slot = static_cast<Slot *>(clientData);
   slot->bytes += dataSize;
   // Counts the request once, at its first data; OnSent takes it off again.
   if (!slot->receiving) {
      slot->receiving = true;
      S->receiving++;
   }
   return true;
}

void StartOne();

void SKIFF_CALL OnSent(SkiffRequest *request, SkiffResponse *response, void *clientData)
{
   Slot *slot = static_cast<Slot *>(clientData);
   const Config &c = *S->config;
   LoadFinishing(S);
   if (response->errorCode != SKIFF_ERROR_NONE || response->responseCode != 200) {
      Fail("request %" PRIu64 ": error %u, status %d", slot->index, response->errorCode,
           response->responseCode);
   }
   if (c.mode == Mode::Put) {
      CheckSinkReply(response->content, response->contentSize, c.putSize);
      S->result.bytes += c.putSize;
   } else {
      // The response's own count, as the raw client keeps its own: a scan
      // of the body would be the benchmark's cost, not the library's.
      uint64_t size = c.keepBody ? response->contentSize : slot->bytes;
      if (size != c.expectSize) {
         Fail("request %" PRIu64 ": %" PRIu64 " bytes, %" PRIu64 " expected", slot->index, size,
              c.expectSize);
      }
      S->result.bytes += size;
   }
   if (slot->receiving) {
      S->receiving--;
   }
   SkiffTransferTiming timing;
   // Read while the request still exists; if the call fails, the connection count stays as it was.
   if (Skiff_GetTransferTiming(request, &timing, sizeof timing)) {
      S->result.connections += timing.newConnections;
   }
   Skiff_FreeResponse(response);
   Skiff_FreeRequest(request);
   Skiff_FreeSource(slot->source);
   delete slot;
   // Comes last, when this request has been freed, because it may start the next one.
   LoadNext(S, StartOne);
}

// Does nothing, because every PUT reads the same putData, which LoadClose frees once at the end.
void SKIFF_CALL KeepPutData(void *) {}

void StartOne()
{
   const Config &c = *S->config;
   Slot *slot = new Slot{S->started++, 0, false, nullptr};
   SkiffRequest *request;
   if (c.mode == Mode::Put) {
      slot->source = Skiff_AllocMemorySource(S->putData, c.putSize, KeepPutData);
      request = Skiff_CreateRequestEx(c.url.c_str(), SKIFF_METHOD_PUT, 0, nullptr, nullptr,
                                      slot->source, nullptr, nullptr);
   } else {
      request = c.caFile.empty()
                   ? Skiff_CreateRequest(c.url.c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "")
                   : Skiff_CreateRequestWithSSL(c.url.c_str(), SKIFF_METHOD_GET, nullptr, nullptr,
                                                "", c.caFile.c_str(), nullptr);
   }
   if (request == nullptr) {
      Fail("Skiff_CreateRequest failed");
   }
   // With SKIFF_SEND_NO_RECV_BUFFER the body is counted in OnData and OnSent compares slot->bytes;
   // otherwise it compares the response's contentSize.
   bool sent = c.keepBody ? Skiff_SendRequest(request, OnSent, slot)
                          : Skiff_SendRequestEx(request, SKIFF_SEND_NO_RECV_BUFFER, nullptr, OnData,
                                                OnSent, slot);
   if (!sent) {
      Fail("Skiff_SendRequest failed");
   }
}

} // namespace

Result RunSkiff(const Config &config)
{
   Load state;
   S = &state;
   LoadOpen(&state, config);
   if (!SkiffUv_Attach(&state.loop)) {
      Fail("SkiffUv_Attach failed");
   }
   SkiffPollCallbackProc registerProc = config.countEvents ? CountingRegister : SkiffUv_Register;
   SkiffPollCallbackRemoveProc removeProc = config.countEvents ? CountingRemove : SkiffUv_Remove;
   // With a cap the library starts that many and queues the rest.
   bool inited = config.skiffCap > 0 ? Skiff_InitEx(registerProc, removeProc, config.skiffCap)
                                     : Skiff_Init(registerProc, removeProc);
   if (!inited) {
      Fail("Skiff_Init failed");
   }
   // A limit of -1 skips the call and leaves the library's default, while 0 is passed on as a
   // value.
   if (config.skiffOriginLimit >= 0) {
      // Looked up, so that the driver also runs an older library without it.
      using SetLimit = bool(SKIFF_CALL *)(uint32_t);
      auto set = reinterpret_cast<SetLimit>(dlsym(RTLD_DEFAULT, "Skiff_SetMaxOriginConnections"));
      if (set == nullptr || !set(static_cast<uint32_t>(config.skiffOriginLimit))) {
         Fail("Skiff_SetMaxOriginConnections is missing or failed");
      }
   }
   LoadRun(&state, StartOne);
   // Undoes the setup in reverse order: the library first, then the adapter it calls, then the
   // loop the adapter is attached to.
   Skiff_Shutdown();
   SkiffUv_Detach();
   LoadClose(&state);
   S = nullptr;
   return state.result;
}

} // namespace bench
