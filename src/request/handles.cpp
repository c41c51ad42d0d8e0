// libcurl easy handles, kept for the next request once their own is freed.
//
// A fresh handle costs an allocation of several kilobytes, cleared, and
// its receive buffer; a finished one, reset, serves the next transfer as
// well.  curl_easy_reset restores every option but keeps the handle's
// cookies, its share and its TLS session IDs: only a handle whose request
// had no cookie jar is kept (its private cookies are erased first), so a
// share or a cookie file never outlives its request's handle, and a file
// jar is still written when its request is freed.  (libcurl resumes a
// kept session only for the same verification settings.)  A handle that
// served a plain request (SkiffIsPlainRequest) is not reset at all: its
// options are those every plain request shares, so only its cookies go,
// and the next plain request sets what is its own (see send.cpp).
#include <cstdlib>

#include "platform/os.h"
#include "cookies/cookies.h"
#include "request/request.h"

void SkiffResetEasyHandle(CURL *easy)
{
   // Cookies and the list of cookie files outlive a reset: dropping the
   // list turns the engine off, which throws the (unshared) cookies away.
   curl_easy_setopt(easy, CURLOPT_COOKIEFILE, nullptr);
   curl_easy_reset(easy);
}

// Room for one more kept handle, up to the most requests held at once.
static bool SkiffRoomForIdleHandle(void)
{
   SkiffLibraryState *state = libraryState;
   if (state->numIdleHandles >= state->mostRequests) {
      return false;
   }
   if (state->numIdleHandles < state->idleHandlesCapacity) {
      return true;
   }
   uint32_t capacity = state->idleHandlesCapacity < 16 ? 16 : state->idleHandlesCapacity * 2;
   if (capacity > state->mostRequests) {
      capacity = state->mostRequests;
   }
   auto *grown = static_cast<SkiffIdleHandle *>(
      realloc(state->idleHandles, capacity * sizeof(SkiffIdleHandle)));
   if (grown == nullptr) {
      return false; // the handle is cleaned up instead
   }
   state->idleHandles = grown;
   state->idleHandlesCapacity = capacity;
   return true;
}

CURL *SkiffTakeEasyHandle(bool *plain)
{
   *plain = false;
   if (libraryState != nullptr && libraryState->numIdleHandles > 0) {
      const SkiffIdleHandle &idle = libraryState->idleHandles[--libraryState->numIdleHandles];
      *plain = idle.plain;
      return idle.easy;
   }
   return curl_easy_init();
}

void SkiffReleaseEasyHandle(SkiffRequest *request)
{
   CURL *easy = request->transfer.curlHandle;
   if (easy == nullptr) {
      return;
   }
   request->transfer.curlHandle = nullptr;
   // The file may have been swapped since the start: libcurl writes it
   // only while it is still a private file.
   SkiffCookieJar *jar = request->options.cookieJar;
   if (jar != nullptr && jar->cookieFile != nullptr && !SkiffOsCreatePrivateFile(jar->cookieFile)) {
      Log("Skiff: Not writing a cookie file that is a link, not a regular file, not the user's, "
          "or writable by others.\n");
      curl_easy_setopt(easy, CURLOPT_COOKIEJAR, nullptr);
   }
   // The error buffer is the request's, which is about to go.
   curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
   const bool plain = request->transfer.plainHandle;
   request->transfer.plainHandle = false;
   const bool largeReads = request->transfer.largeReads;
   request->transfer.largeReads = false;
   if (largeReads && libraryState != nullptr && libraryState->largeReadTransfers > 0) {
      libraryState->largeReadTransfers--;
   }
   // A reset would not give back a large read buffer that libcurl keeps
   // with the handle (7.88 frees it when the transfer ends), and TLS
   // session IDs stay through a reset: a handle that read in large steps,
   // or that ran a transfer under the caller's TLS context procedure
   // (whether or not the request still has it), is not kept.
   if (libraryState == nullptr || libraryState->shuttingDown || request->transfer.inMulti ||
       request->options.cookieJar != nullptr || largeReads || request->transfer.privateTls ||
       !SkiffRoomForIdleHandle()) {
      curl_easy_cleanup(easy);
      return;
   }
   if (plain) {
      // Its options are those of every plain request: only the private
      // cookies it received go.
      curl_easy_setopt(easy, CURLOPT_COOKIELIST, "ALL");
   } else {
      SkiffResetEasyHandle(easy);
   }
   libraryState->idleHandles[libraryState->numIdleHandles++] = {easy, plain};
}

void SkiffFreeIdleEasyHandles(void)
{
   while (libraryState->numIdleHandles > 0) {
      curl_easy_cleanup(libraryState->idleHandles[--libraryState->numIdleHandles].easy);
   }
   free(libraryState->idleHandles);
   libraryState->idleHandles = nullptr;
   libraryState->idleHandlesCapacity = 0;
}
