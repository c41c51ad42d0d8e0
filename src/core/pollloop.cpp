// The bridge between libcurl's socket and timer wishes and the host's poll
// loop, and the driver that lets libcurl act when the host calls back.
#include <cstdlib>
#include <new>
#include <unordered_map>

#include "core/core.h"
#include "core/gate.h"
#include "platform/os.h"
#include "request/request.h"

// The socket watches by socket, for the wishes that come without their
// record: libcurl hands a record back as socketp once it is assigned.
static std::unordered_map<curl_socket_t, SkiffSocketWatch *> &SkiffSocketIndex()
{
   static std::unordered_map<curl_socket_t, SkiffSocketWatch *> index;
   return index;
}

// Every host call goes through these two.  Before the first
// initialisation there is no host: a request created then may still be
// freed, and nothing is registered for it.
static int32_t SkiffHostRegister(uint32_t flags, SkiffPollCallback callback, void *clientData,
                                 uint32_t kind, int64_t info)
{
   if (pollCallbackProc == nullptr) {
      return -1;
   }
   return pollCallbackProc(SKIFF_POLL_CLASS_DEFAULT, flags, callback, clientData, kind, info,
                           nullptr);
}

static void SkiffHostRemove(uint32_t flags, SkiffPollCallback callback, void *clientData,
                            uint32_t kind)
{
   if (pollCallbackRemoveProc != nullptr) {
      pollCallbackRemoveProc(SKIFF_POLL_CLASS_DEFAULT, flags, callback, clientData, kind);
   }
}

int32_t SkiffRegisterTimer(uint32_t flags, SkiffPollCallback callback, void *clientData,
                           int64_t delay)
{
   return SkiffHostRegister(flags, callback, clientData, SKIFF_POLL_TIMER, delay);
}

void SkiffRemoveTimer(uint32_t flags, SkiffPollCallback callback, void *clientData)
{
   SkiffHostRemove(flags, callback, clientData, SKIFF_POLL_TIMER);
}

// False when the host refused a watch.
static bool SkiffWatchSocket(SkiffSocketWatch *watch)
{
   int64_t info = static_cast<int64_t>(static_cast<uint64_t>(watch->socket));
   bool watched = true;
   if ((watch->what & CURL_POLL_IN) &&
       SkiffHostRegister(SKIFF_POLL_SOCKET_READABLE, SkiffDriveMulti, watch, SKIFF_POLL_SOCKET,
                         info) != 0) {
      watched = false;
   }
   if ((watch->what & CURL_POLL_OUT) &&
       SkiffHostRegister(SKIFF_POLL_SOCKET_WRITABLE, SkiffDriveMulti, watch, SKIFF_POLL_SOCKET,
                         info) != 0) {
      watched = false;
   }
   return watched;
}

static void SkiffUnwatchSocket(SkiffSocketWatch *watch)
{
   if (watch->what & CURL_POLL_IN) {
      SkiffHostRemove(SKIFF_POLL_SOCKET_READABLE, SkiffDriveMulti, watch, SKIFF_POLL_SOCKET);
   }
   if (watch->what & CURL_POLL_OUT) {
      SkiffHostRemove(SKIFF_POLL_SOCKET_WRITABLE, SkiffDriveMulti, watch, SKIFF_POLL_SOCKET);
   }
}

static SkiffSocketWatch *SkiffFindWatch(curl_socket_t socket)
{
   auto &index = SkiffSocketIndex();
   auto it = index.find(socket);
   return it != index.end() ? it->second : nullptr;
}

// Newest first; the list serves the withdrawal at shutdown.
static void SkiffLinkWatch(SkiffSocketWatch *watch)
{
   try {
      SkiffSocketIndex()[watch->socket] = watch;
   } catch (const std::bad_alloc &) {
      Panic("Skiff: out of memory indexing a socket.\n");
   }
   watch->prev = nullptr;
   watch->next = libraryState->sockets;
   if (watch->next != nullptr) {
      watch->next->prev = watch;
   }
   libraryState->sockets = watch;
}

static void SkiffUnlinkWatch(SkiffSocketWatch *watch)
{
   SkiffSocketIndex().erase(watch->socket);
   if (watch->prev != nullptr) {
      watch->prev->next = watch->next;
   } else {
      libraryState->sockets = watch->next;
   }
   if (watch->next != nullptr) {
      watch->next->prev = watch->prev;
   }
}

// A transfer whose socket the host will not watch would wait for ever:
// it ends with SKIFF_ERROR_HOST_REFUSED, the others go on.
static void SkiffSocketRefused(CURL *easy, curl_socket_t socket)
{
   SkiffRequest *request = nullptr;
   if (easy != nullptr) {
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char **>(&request));
   }
   Warning("Skiff: The host refused to watch socket %" SKIFF_FMT_I64 " of request %p.\n",
           static_cast<int64_t>(socket), static_cast<void *>(request));
   if (request != nullptr) {
      SkiffFailRequest(request, SKIFF_ERROR_HOST_REFUSED);
   }
}

int SkiffCurlSocketCallback(CURL *easy, curl_socket_t socket, int what, void *userp, void *socketp)
{
   if (libraryState == nullptr) {
      return 0;
   }
   if (what == CURL_POLL_NONE) {
      return 0;
   }
   SkiffCurlCallbackScope scope;
   SkiffSocketWatch *watch = static_cast<SkiffSocketWatch *>(socketp);
   if (watch == nullptr) {
      watch = SkiffFindWatch(socket);
   }
   if (what == CURL_POLL_REMOVE) {
      if (watch != nullptr) {
         SkiffUnlinkWatch(watch);
         SkiffUnwatchSocket(watch);
         free(watch);
      }
      return 0;
   }
   if (watch == nullptr) {
      watch = static_cast<SkiffSocketWatch *>(UtilSafeCalloc0(1, sizeof(SkiffSocketWatch)));
      watch->socket = socket;
      watch->easy = easy;
      watch->what = what;
      watch->privateMulti = userp == SKIFF_PRIVATE_MULTI_DATA;
      bool watched = SkiffWatchSocket(watch);
      SkiffLinkWatch(watch);
      // libcurl drops the assignment with the socket, after its removal.
      CURLMcode rc =
         curl_multi_assign(watch->privateMulti ? libraryState->privateMulti : libraryState->multi,
                           socket, watch);
      if (rc != CURLM_OK) {
         // The record is still found by its socket.
         Warning("Skiff: curl_multi_assign failed: %s.\n", curl_multi_strerror(rc));
      }
      if (!watched) {
         SkiffSocketRefused(easy, socket);
      }
   } else if (watch->easy != easy || watch->what != what) {
      SkiffUnwatchSocket(watch);
      watch->socket = socket;
      watch->easy = easy;
      watch->what = what;
      if (!SkiffWatchSocket(watch)) {
         SkiffSocketRefused(easy, socket);
      }
   }
   return 0;
}

static void SkiffDisarmDriverTimer(void)
{
   if (libraryState->driverTimerArmed) {
      libraryState->driverTimerArmed = false;
      SkiffRemoveTimer(SKIFF_POLL_ONESHOT, SkiffDriveMulti, SKIFF_DRIVER_TIMER_DATA);
   }
}

// Registers the driver timer for the earlier of the multi handles' wishes,
// or withdraws it when neither has one.  now is the time the wishes were
// reckoned from (0: read the clock), so that a wish registers as the delay
// libcurl asked for.
static void SkiffScheduleDriverTimer(uint64_t now)
{
   uint64_t due = libraryState->timerDue[0] < libraryState->timerDue[1] ? libraryState->timerDue[0]
                                                                        : libraryState->timerDue[1];
   if (due == SKIFF_NO_DUE_TIME) {
      SkiffDisarmDriverTimer();
      libraryState->driverTimerRefused = false;
      return;
   }
   if (now == 0) {
      SkiffGetCurrentTime(&now);
   }
   int64_t delay = due > now ? static_cast<int64_t>(due - now) : 0;
   // A zero delay still registered runs as soon as the host gets to it,
   // which is all a new zero wish asks: the sends of one turn share one
   // registration.
   if (delay == 0 && libraryState->driverTimerArmed && libraryState->driverTimerDelay == 0) {
      return;
   }
   SkiffDisarmDriverTimer();
   libraryState->driverTimerRefused = false;
   libraryState->driverTimerArmed =
      SkiffRegisterTimer(SKIFF_POLL_ONESHOT, SkiffDriveMulti, SKIFF_DRIVER_TIMER_DATA, delay) == 0;
   libraryState->driverTimerDelay = delay;
   if (!libraryState->driverTimerArmed) {
      // Asked again at the next driver pass, for the time libcurl wants.
      Warning("Skiff: The host refused the driver timer; retrying.\n");
      libraryState->driverTimerRefused = true;
      libraryState->driverTimerDue = now + static_cast<uint64_t>(delay);
      SkiffNoteRefusedRegistration();
   }
}

int SkiffCurlTimerCallback(CURLM * /*multi*/, long timeoutMs, void *userp)
{
   if (libraryState == nullptr) {
      return 0;
   }
   SkiffCurlCallbackScope scope;
   uint64_t &due = libraryState->timerDue[userp == SKIFF_PRIVATE_MULTI_DATA ? 1 : 0];
   uint64_t now = 0;
   if (timeoutMs < 0) {
      due = SKIFF_NO_DUE_TIME;
   } else {
      SkiffGetCurrentTime(&now);
      due = now + static_cast<uint64_t>(timeoutMs) * 1000;
   }
   SkiffScheduleDriverTimer(now);
   return 0;
}

void SkiffArmDriverTimer(void)
{
   SkiffCurlTimerCallback(libraryState->multi, 0, nullptr);
}

void SkiffWithdrawHostRegistrations(void)
{
   SkiffDisarmDriverTimer();
   SkiffDisarmDeliveryTimer();
   SkiffSocketWatch *watch = libraryState->sockets;
   libraryState->sockets = nullptr;
   while (watch != nullptr) {
      SkiffSocketWatch *next = watch->next;
      SkiffSocketIndex().erase(watch->socket);
      SkiffUnwatchSocket(watch);
      free(watch);
      watch = next;
   }
}

// libcurl ran out of memory in the middle of the multi handle's work and
// may have dropped a transfer's wish to be watched: every running transfer
// ends with the catch-all result rather than wait for nothing.
static int SkiffFailRunningTransfer(void *key, void * /*clientData*/)
{
   SkiffRequest *request = static_cast<SkiffRequest *>(key);
   if (request->transfer.inMulti && !request->transfer.attempt.transferDone) {
      SkiffFailRequest(request, SKIFF_ERROR_GENERIC);
   }
   return 0;
}

// How the driver lets libcurl act.  Not TIMER/SOCKET: Winsock names its
// socket type SOCKET.
enum SkiffDriveMode { DRIVE_TIMER, DRIVE_SOCKET, DRIVE_ALL };

// Lets libcurl act until it has nothing more to do at once.  What callers
// asked for inside libcurl is carried out by the gate (gate.h), once the
// host callback or exported call that got here returns.
static void SkiffLetCurlAct(SkiffDriveMode mode, bool privateMulti, curl_socket_t socket,
                            int events)
{
   int running = 0;
   for (;;) {
      CURLM *multi = privateMulti ? libraryState->privateMulti : libraryState->multi;
      if (multi == nullptr) {
         return;
      }
      CURLMcode rc;
      const char *call;
      SkiffNoteCurlEntry(); // a new receive budget
      if (mode == DRIVE_TIMER) {
         call = "curl_multi_socket_action";
         rc = curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      } else if (mode == DRIVE_SOCKET) {
         call = "curl_multi_socket_action";
         rc = curl_multi_socket_action(multi, socket, events, &running);
      } else {
         SkiffCollectFinished();
         call = "curl_multi_socket_all";
         SKIFF_ALLOW_DEPRECATED_BEGIN
         rc = curl_multi_socket_all(multi, &running);
         SKIFF_ALLOW_DEPRECATED_END
      }
      if (rc == CURLM_CALL_MULTI_PERFORM) {
         continue;
      }
      if (rc == CURLM_BAD_SOCKET) {
         mode = DRIVE_ALL;
         continue;
      }
      if (rc != CURLM_OK) {
         Warning("Skiff: %s failed: %s.\n", call, curl_multi_strerror(rc));
      }
      if (rc == CURLM_OUT_OF_MEMORY) {
         SkiffPointerSetForEach(libraryState->requests, SkiffFailRunningTransfer, nullptr);
      }
      return;
   }
}

// After libcurl acted: finished transfers are delivered, queued requests
// start while the cap allows, and refused registrations are asked again.
static void SkiffAfterCurlActed(void)
{
   SkiffCollectFinished();
   SkiffStartQueuedRequests();
   if (libraryState != nullptr &&
       (libraryState->driverTimerRefused || libraryState->deliveryTimerRefused)) {
      SkiffRetryRefusedRegistrations();
   }
}

// privateMulti: which multi handle, for a socket.  A timer pass serves
// each multi handle whose time-outs are due, a pass over every socket
// both.
static void SkiffDrive(SkiffDriveMode mode, bool privateMulti, curl_socket_t socket, int events)
{
   if (mode == DRIVE_SOCKET) {
      SkiffLetCurlAct(mode, privateMulti, socket, events);
   } else {
      uint64_t now = 0;
      SkiffGetCurrentTime(&now);
      for (int slot = 0; slot < 2; slot++) {
         if (mode == DRIVE_TIMER) {
            // A host that counts in milliseconds may fire a little early.
            if (libraryState->timerDue[slot] == SKIFF_NO_DUE_TIME ||
                libraryState->timerDue[slot] > now + 1000) {
               continue;
            }
            // libcurl tells its next wish while it acts.
            libraryState->timerDue[slot] = SKIFF_NO_DUE_TIME;
         }
         SkiffLetCurlAct(mode, slot == 1, socket, events);
      }
      // The wish of a multi handle that was not due yet.
      if (!libraryState->driverTimerArmed && !libraryState->driverTimerRefused) {
         SkiffScheduleDriverTimer(0);
      }
   }
   SkiffAfterCurlActed();
}

// The driver timer fired: libcurl's time-outs are due.
static void SkiffDriveTimer(void)
{
   libraryState->driverTimerArmed = false; // a one-shot: the host has dropped it
   SkiffDrive(DRIVE_TIMER, false, CURL_SOCKET_BAD, 0);
}

// A watched socket is ready.
static void SkiffDriveSocket(SkiffSocketWatch *watch)
{
   // Read now: the record may be freed by the socket callback.
   curl_socket_t socket = watch->socket;
   bool privateMulti = watch->privateMulti;
   // A socket watched in one direction only is ready in that one: tell
   // libcurl, which otherwise polls the socket once more to find out.
   int events = 0;
   if (watch->what == CURL_POLL_IN) {
      events = CURL_CSELECT_IN;
   } else if (watch->what == CURL_POLL_OUT) {
      events = CURL_CSELECT_OUT;
   }
   SkiffDrive(DRIVE_SOCKET, privateMulti, socket, events);
}

void SkiffDriveAllSockets(void)
{
   if (libraryState != nullptr) {
      SkiffDrive(DRIVE_ALL, false, CURL_SOCKET_BAD, 0);
   }
}

// ---------------------------------------------------------------------
// Registrations the host refused: the driver timer and the delivery
// callback are asked again from the retry timer, at every driver pass, and
// each time control leaves the library (SkiffRunDeferredWork).  A host that
// refuses the retry timer too leaves nothing of the library's registered:
// then the end of the host callback that saw it is the last turn the
// library is sure of, and the completions owed are delivered there
// (SkiffDeliverStranded).

// Client data of the retry timer.
#define SKIFF_RETRY_TIMER_DATA (reinterpret_cast<void *>(static_cast<uintptr_t>(2)))
// A host that refused a registration is asked again after this delay.
#define SKIFF_RETRY_DELAY_US 10000

static void SKIFF_CALL SkiffRetryCallback(void * /*clientData*/)
{
   SkiffApiScope gate(SKIFF_FROM_HOST);
   if (libraryState == nullptr) {
      return;
   }
   libraryState->retryTimerArmed = false;
   SkiffRetryRefusedRegistrations();
}

void SkiffNoteRefusedRegistration(void)
{
   if (libraryState == nullptr || libraryState->retryTimerArmed) {
      return;
   }
   // Registered directly: SkiffRegisterTimer's refusals come here.
   libraryState->retryTimerArmed =
      SkiffHostRegister(SKIFF_POLL_ONESHOT, SkiffRetryCallback, SKIFF_RETRY_TIMER_DATA,
                        SKIFF_POLL_TIMER, SKIFF_RETRY_DELAY_US) == 0;
}

void SkiffRetryRefusedRegistrations(void)
{
   if (libraryState == nullptr ||
       (!libraryState->driverTimerRefused && !libraryState->deliveryTimerRefused)) {
      return;
   }
   bool refused = false;
   if (libraryState->driverTimerRefused) {
      uint64_t now = 0;
      SkiffGetCurrentTime(&now);
      uint64_t due = libraryState->driverTimerDue;
      int64_t delay = due > now ? static_cast<int64_t>(due - now) : 0;
      if (SkiffRegisterTimer(SKIFF_POLL_ONESHOT, SkiffDriveMulti, SKIFF_DRIVER_TIMER_DATA, delay) ==
          0) {
         libraryState->driverTimerRefused = false;
         libraryState->driverTimerArmed = true;
         libraryState->driverTimerDelay = delay;
      } else {
         refused = true;
      }
   }
   if (libraryState->deliveryTimerRefused && !SkiffArmDeliveryTimer()) {
      refused = true;
   }
   if (refused) {
      SkiffNoteRefusedRegistration();
   }
}

void SkiffWithdrawRetryTimer(void)
{
   if (libraryState != nullptr && libraryState->retryTimerArmed) {
      SkiffRemoveTimer(SKIFF_POLL_ONESHOT, SkiffRetryCallback, SKIFF_RETRY_TIMER_DATA);
      libraryState->retryTimerArmed = false;
   }
}

// At the end of a host callback of the library's (its gate scope), with
// neither libcurl nor an exported call on the stack: completions whose delivery callback the
// host refused, with the retry timer refused as well, are delivered now.
// Nothing registered would bring them later, and the caller may be
// waiting for them with nothing else in flight.  Not from the delivery
// callback itself, whose completion procedures could keep it delivering
// for as long as the host refuses.
void SkiffDeliverStranded(void)
{
   if (libraryState == nullptr || SkiffInsideCurl() || !libraryState->deliveryTimerRefused ||
       libraryState->retryTimerArmed || libraryState->deliveryTimerArmed) {
      return;
   }
   SkiffRetryRefusedRegistrations();
   if (libraryState == nullptr || !libraryState->deliveryTimerRefused ||
       libraryState->retryTimerArmed) {
      return;
   }
   Warning("Skiff: The host refused every registration that would deliver a completion; "
           "delivering now.\n");
   libraryState->deliveryTimerRefused = false;
   SkiffDeliverCompletions(SKIFF_DELIVERY_TIMER_DATA);
}

// The host callback of every registration that drives libcurl; the client
// data says which: SKIFF_DRIVER_TIMER_DATA for the driver timer, a socket
// watch record for its socket, NULL for a pass over every socket.
void SKIFF_CALL SkiffDriveMulti(void *clientData)
{
   SkiffApiScope gate(SKIFF_FROM_HOST);
   if (libraryState == nullptr) {
      return;
   }
   if (clientData == SKIFF_DRIVER_TIMER_DATA) {
      SkiffDriveTimer();
   } else if (clientData == nullptr) {
      SkiffDriveAllSockets();
   } else {
      SkiffDriveSocket(static_cast<SkiffSocketWatch *>(clientData));
   }
}
