// Process-wide state: libcurl's global initialisation, the library state
// record with its multi handle, request table and pending queue.
#include <climits>
#include <initializer_list>
#include <vector>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "core/gate.h"
#include "platform/os.h"
#include "cookies/cookies.h"
#include "request/request.h"

bool globalInitCalled = false;
bool curlGlobalInitDone = false;
bool traceEnabled = false;
SkiffLibraryState *libraryState = nullptr;
SkiffCookieJar *defaultCookieJar = nullptr;
SkiffPollCallbackProc pollCallbackProc = nullptr;
SkiffPollCallbackRemoveProc pollCallbackRemoveProc = nullptr;

static bool tlsKeyLogEnabled = false;

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_EnableTlsKeyLog(bool enable)
{
   SkiffApiScope gate;
   tlsKeyLogEnabled = enable;
}

// libcurl's TLS engine opens the file named by SSLKEYLOGFILE at global
// initialisation and writes every session's secrets there: the variable
// is hidden from it unless the caller asked for the log.
// The one path to curl_global_init: true once libcurl's global state is
// set up, by this call or an earlier one.
static bool SkiffCurlGlobalInit(void)
{
   if (curlGlobalInitDone) {
      return true;
   }
   char *keyLog = tlsKeyLogEnabled ? nullptr : SkiffOsHideEnv("SSLKEYLOGFILE");
   CURLcode rc = curl_global_init(CURL_GLOBAL_WIN32);
   SkiffOsRestoreEnv("SSLKEYLOGFILE", keyLog);
   if (rc != CURLE_OK) {
      Warning("Skiff: curl_global_init failed with error code %d.\n", static_cast<int>(rc));
      return false;
   }
   curlGlobalInitDone = true;
   return true;
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_GlobalInit(void)
{
   SkiffApiScope gate;
   globalInitCalled = true;
   return SkiffCurlGlobalInit();
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_GlobalCleanup(void)
{
   SkiffApiScope gate;
   if (libraryState != nullptr) {
      // The library's handles (and, inside its callbacks, libcurl itself)
      // still use that state: it stays until after Skiff_Shutdown.
      Log("Skiff: %s: The library is still initialised; libcurl's global state stays.\n",
          "Skiff_GlobalCleanup");
      return;
   }
   if (curlGlobalInitDone) {
      curl_global_cleanup();
      curlGlobalInitDone = false;
   }
}

// data: the socket and timer data (SKIFF_PRIVATE_MULTI_DATA for the
// private multi handle, NULL for the shared one).
static CURLM *SkiffNewMulti(void *data)
{
   CURLM *multi = curl_multi_init();
   if (multi == nullptr) {
      Warning("Skiff: curl_multi_init failed.\n");
      return nullptr;
   }
   CURLMcode rc = curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, SkiffCurlSocketCallback);
   if (rc == CURLM_OK) {
      rc = curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, data);
   }
   if (rc == CURLM_OK) {
      rc = curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, SkiffCurlTimerCallback);
   }
   if (rc == CURLM_OK) {
      rc = curl_multi_setopt(multi, CURLMOPT_TIMERDATA, data);
   }
   if (rc == CURLM_OK && data == SKIFF_PRIVATE_MULTI_DATA) {
      // No transfer there takes a stream on another's connection.
      rc = curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
   }
   if (rc != CURLM_OK) {
      // Without its callbacks the multi handle could not be driven.
      Warning("Skiff: curl_multi_setopt failed: %s.\n", curl_multi_strerror(rc));
      curl_multi_cleanup(multi);
      return nullptr;
   }
   return multi;
}

// libcurl closes an idle connection only when it returns another one to
// a full cache, or when it sets up a connection and finds the idle one
// too old: after a burst nothing does either, and thousands of
// descriptors stay open.  With no request held, no transfer is in the
// multi handle, and a new one (empty, with the same callbacks) takes its
// place; the old one closes every connection as it goes.
static void SKIFF_CALL SkiffCloseIdleConnections(void * /*clientData*/)
{
   SkiffApiScope gate;
   if (libraryState == nullptr) {
      return;
   }
   libraryState->idleCloseArmed = false;
   if (SkiffPointerSetCount(libraryState->requests) != 0 ||
       libraryState->pendingQueue->count != 0) {
      return;
   }
   CURLM *fresh = SkiffNewMulti(nullptr);
   if (fresh == nullptr) {
      return;
   }
   curl_multi_cleanup(libraryState->multi);
   libraryState->multi = fresh;
   // The old handle's time-outs went with it.
   libraryState->timerDue[0] = SKIFF_NO_DUE_TIME;
   libraryState->heldSinceIdle = 0;
   SkiffApplyConnectionLimits();
}

static long SkiffClampToLong(uint64_t value)
{
   return value > static_cast<uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(value);
}

void SkiffApplyConnectionLimits(void)
{
   CURLM *multi = libraryState->multi;
   if (libraryState->mostRequests != 0) {
      // long has 32 bits on Windows.
      CURLMcode rc =
         curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS,
                           SkiffClampToLong(4 * static_cast<uint64_t>(libraryState->mostRequests)));
      if (rc != CURLM_OK) {
         Warning("Skiff: curl_multi_setopt failed: %s.\n", curl_multi_strerror(rc));
      }
   }
   // The caller's cap holds until shutdown, whichever multi handle runs.
   if (libraryState->maxHostConnections != 0) {
      CURLMcode rc = curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                                       SkiffClampToLong(libraryState->maxHostConnections));
      if (rc != CURLM_OK) {
         Warning("Skiff: curl_multi_setopt failed: %s.\n", curl_multi_strerror(rc));
      }
   }
}

CURLM *SkiffMultiOf(const SkiffRequest *request)
{
   return request->transfer.ownConnection ? libraryState->privateMulti : libraryState->multi;
}

CURLM *SkiffPrivateMulti(void)
{
   if (libraryState->privateMulti == nullptr) {
      libraryState->privateMulti = SkiffNewMulti(SKIFF_PRIVATE_MULTI_DATA);
      if (libraryState->privateMulti != nullptr && libraryState->maxHostConnections != 0) {
         curl_multi_setopt(libraryState->privateMulti, CURLMOPT_MAX_HOST_CONNECTIONS,
                           SkiffClampToLong(
                              static_cast<uint64_t>(libraryState->maxHostConnections)));
      }
   }
   return libraryState->privateMulti;
}

void SkiffNoteRequestFreed(void)
{
   if (libraryState == nullptr || libraryState->shuttingDown || libraryState->idleCloseArmed ||
       libraryState->heldSinceIdle <= SKIFF_CONNECTIONS_KEPT_IDLE ||
       SkiffPointerSetCount(libraryState->requests) != 0) {
      return;
   }
   // Not here: this may run inside a libcurl callback of the multi handle.
   if (SkiffRegisterTimer(SKIFF_POLL_ONESHOT, SkiffCloseIdleConnections, nullptr, 0) == 0) {
      libraryState->idleCloseArmed = true;
   }
}

static bool SkiffInitCommon(const char *caller, SkiffPollCallbackProc registerProc,
                            SkiffPollCallbackRemoveProc removeProc, uint32_t cap)
{
   const char *trace = SkiffOsGetEnv("NORVALE_SKIFF_TRACE");
   if (trace != nullptr && strcmp(trace, "0") != 0) {
      traceEnabled = true;
   }
   if (libraryState != nullptr) {
      Log("Skiff: %s: The library is already initialised.\n", caller);
      return false;
   }
   // Without both the library could neither run a transfer nor withdraw
   // what it registered.
   if (registerProc == nullptr || removeProc == nullptr) {
      Log("Skiff: %s: The host's register and remove procedures are both needed.\n", caller);
      return false;
   }
   // The host that called Skiff_GlobalInit owns libcurl's global state.
   if (!globalInitCalled && !SkiffCurlGlobalInit()) {
      return false;
   }
   libraryState = static_cast<SkiffLibraryState *>(UtilSafeCalloc0(1, sizeof(SkiffLibraryState)));
   libraryState->multi = SkiffNewMulti(nullptr);
   libraryState->timerDue[0] = SKIFF_NO_DUE_TIME;
   libraryState->timerDue[1] = SKIFF_NO_DUE_TIME;
   if (libraryState->multi == nullptr) {
      free(libraryState);
      libraryState = nullptr;
      return false;
   }
   libraryState->requests = SkiffPointerSetNew(16);
   libraryState->cancelledUnstarted = SkiffPointerSetNew(16);
   libraryState->maxOutstandingRequests = cap;
   libraryState->maxOriginConnections = SKIFF_DEFAULT_ORIGIN_CONNECTIONS;
   libraryState->pendingQueue =
      static_cast<SkiffRequestQueue *>(UtilSafeCalloc0(1, sizeof(SkiffRequestQueue)));
   pollCallbackProc = registerProc;
   pollCallbackRemoveProc = removeProc;
   return true;
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_Init(SkiffPollCallbackProc registerProc,
                                                   SkiffPollCallbackRemoveProc removeProc)
{
   SkiffApiScope gate;
   return SkiffInitCommon("Skiff_Init", registerProc, removeProc, 0xFFFFFFFFu);
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_InitEx(SkiffPollCallbackProc registerProc,
                                                     SkiffPollCallbackRemoveProc removeProc,
                                                     uint32_t maxOutstandingRequests)
{
   SkiffApiScope gate;
   return SkiffInitCommon("Skiff_InitEx", registerProc, removeProc, maxOutstandingRequests);
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_IsInited(void)
{
   SkiffApiScope gate;
   // A shutdown called inside a libcurl callback has ended the library for
   // the caller although its record goes only when libcurl returns.
   return libraryState != nullptr && !libraryState->shutdownPending;
}

static int SkiffShutdownFreeRequest(void *key, void * /*clientData*/)
{
   Skiff_FreeRequest(static_cast<SkiffRequest *>(key));
   return 0;
}

static int SkiffCollectRequest(void *key, void *clientData)
{
   static_cast<std::vector<SkiffRequest *> *>(clientData)
      ->push_back(static_cast<SkiffRequest *>(key));
   return 0;
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_Shutdown(void)
{
   SkiffApiScope gate;
   if (libraryState != nullptr && SkiffInsideCurl()) {
      // libcurl is in the middle of a transfer: the rest of that pass
      // stops every transfer (SkiffTransferStopped), no procedure of the
      // caller runs again, and the library ends once libcurl returns.
      libraryState->shutdownPending = true;
      return;
   }
   SkiffShutdownNow();
}

// Shutdown: work recorded for requests is moot, each is released here.
// A request freed by the caller but still held is released with the rest
// when it is in the table, else now.
static void SkiffShutdownDropDeferred(void)
{
   while (libraryState->deferredHead != nullptr) {
      SkiffRequest *request = libraryState->deferredHead;
      libraryState->deferredHead = request->links.deferredNext;
      request->links.deferredNext = nullptr;
      request->links.deferredListed = false;
      const bool freed = (request->links.deferredWork & SKIFF_DEFER_FREE) != 0;
      request->links.deferredWork = 0;
      if (freed && !SkiffPointerSetContains(libraryState->requests, request)) {
         Skiff_FreeRequest(request);
      }
   }
   libraryState->deferredTail = nullptr;
}

// Shutdown: every request sent is freed, wherever it is (held, queued,
// waiting for its origin, cancelled before it started).
static void SkiffShutdownFreeRequests(void)
{
   SkiffShutdownDropDeferred();
   SkiffPointerSetForEach(libraryState->requests, SkiffShutdownFreeRequest, nullptr);
   SkiffPointerSetFree(libraryState->requests);
   libraryState->requests = nullptr;
   while (libraryState->pendingQueue->count > 0) {
      Skiff_FreeRequest(SkiffQueuePopRequest());
   }
   SkiffOriginsFreeWaiting();
   free(libraryState->pendingQueue);
   libraryState->pendingQueue = nullptr;
   // Each release takes its request out of the set: walk a copy.
   std::vector<SkiffRequest *> cancelled;
   SkiffPointerSetForEach(libraryState->cancelledUnstarted, SkiffCollectRequest, &cancelled);
   for (SkiffRequest *request : cancelled) {
      Skiff_FreeRequest(request);
   }
   SkiffPointerSetFree(libraryState->cancelledUnstarted);
   libraryState->cancelledUnstarted = nullptr;
}

// Shutdown: the kept handles, both multi handles and what the host holds.
static void SkiffShutdownReleaseHandles(void)
{
   SkiffFreeIdleEasyHandles();
   if (libraryState->idleCloseArmed) {
      SkiffRemoveTimer(SKIFF_POLL_ONESHOT, SkiffCloseIdleConnections, nullptr);
      libraryState->idleCloseArmed = false;
   }
   for (CURLM **multi : {&libraryState->multi, &libraryState->privateMulti}) {
      if (*multi == nullptr) {
         continue;
      }
      CURLMcode rc = curl_multi_cleanup(*multi);
      if (rc != CURLM_OK) {
         Warning("Skiff: curl_multi_cleanup failed: %s.\n", curl_multi_strerror(rc));
      }
      *multi = nullptr;
   }
   // The host keeps nothing of ours after shutdown, whatever libcurl
   // reported while its handles went away.
   SkiffWithdrawHostRegistrations();
   SkiffWithdrawRetryTimer();
}

void SkiffShutdownNow(void)
{
   if (libraryState != nullptr) {
      libraryState->shuttingDown = true;
      libraryState->shutdownPending = false;
      SkiffShutdownFreeRequests();
   }
   if (defaultCookieJar != nullptr) {
      // Requests created with it and never sent still use it.
      SkiffCookieJarDiscard(defaultCookieJar);
      defaultCookieJar = nullptr;
   }
   if (libraryState != nullptr) {
      SkiffShutdownReleaseHandles();
      if (!globalInitCalled && curlGlobalInitDone) {
         curl_global_cleanup();
         curlGlobalInitDone = false;
      }
      free(libraryState);
      libraryState = nullptr;
   }
}
