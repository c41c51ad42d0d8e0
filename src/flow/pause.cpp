// Pausing, resuming and kicking transfers, and the resumption after a
// throttling delay.  libcurl always gets the whole pause mask.
#include "core/internal.h"

void SkiffRemoveResumeCallback(SkiffRequest *request)
{
   if (request->bandwidthGroup != nullptr) {
      SkiffRemoveTimer(SKIFF_POLL_ONESHOT, SkiffResumeCallback, request);
      request->throttleHeld = false;
   }
}

void SKIFF_CALL SkiffResumeCallback(void *clientData)
{
   SkiffRequest *request = static_cast<SkiffRequest *>(clientData);
   request->throttleHeld = false;
   curl_easy_pause(request->curlHandle, static_cast<int>(request->pausedMask));
   SkiffDriveMulti(nullptr);
}

// Sets or clears one pause bit and hands the whole mask to libcurl.
// Returns libcurl's result; the mask is restored when libcurl refuses.
static CURLcode SkiffApplyPause(SkiffRequest *request, uint32_t bit, bool pause)
{
   uint32_t newMask = pause ? (request->pausedMask | bit) : (request->pausedMask & ~bit);
   if (request->bandwidthGroup != nullptr) {
      SkiffRemoveResumeCallback(request);
   }
   uint32_t oldMask = request->pausedMask;
   request->pausedMask = newMask;
   CURLcode rc = curl_easy_pause(request->curlHandle, static_cast<int>(newMask));
   if (rc != CURLE_OK) {
      request->pausedMask = oldMask;
   } else if (!pause) {
      SkiffDriveMulti(nullptr);
   }
   return rc;
}

static bool SkiffPauseSide(SkiffRequest *request, uint32_t bit, bool pause)
{
   if (request == nullptr || request->curlHandle == nullptr) {
      return false;
   }
   CURLcode rc = SkiffApplyPause(request, bit, pause);
   SkiffGetCurrentTime(&request->lastActivityTime);
   return rc == CURLE_OK;
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_PauseRecvRequest(SkiffRequest *request, bool pause)
{
   return SkiffPauseSide(request, CURLPAUSE_RECV, pause);
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_PauseSendRequest(SkiffRequest *request, bool pause)
{
   return SkiffPauseSide(request, CURLPAUSE_SEND, pause);
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_KickRecvRequest(SkiffRequest *request)
{
   static const char *const name = "Skiff_KickRecvRequest";
   if (request == nullptr) {
      return false;
   }
   Log("Skiff: Kicking request %p which currently has pausedMask = 0x%08x.\n",
       static_cast<void *>(request), request->pausedMask);
   if (request->curlHandle == nullptr) {
      Log("Skiff: %s: Failed to pause request %p.\n", name, static_cast<void *>(request));
      return false;
   }
   CURLcode rc = SkiffApplyPause(request, CURLPAUSE_RECV, true);
   SkiffGetCurrentTime(&request->lastActivityTime);
   if (rc != CURLE_OK) {
      Log("Skiff: %s: Failed to pause request %p.\n", name, static_cast<void *>(request));
      return false;
   }
   if (!(request->pausedMask & CURLPAUSE_RECV)) {
      Log("Skiff: %s: Request %p is still not paused after pausing.\n", name,
          static_cast<void *>(request));
   }
   rc = SkiffApplyPause(request, CURLPAUSE_RECV, false);
   SkiffGetCurrentTime(&request->lastActivityTime);
   if (rc != CURLE_OK) {
      Log("Skiff: %s: Failed to resume request %p.\n", name, static_cast<void *>(request));
      return false;
   }
   if (request->pausedMask & CURLPAUSE_RECV) {
      Log("Skiff: %s: Request %p is still paused after resuming.\n", name,
          static_cast<void *>(request));
      return false;
   }
   return true;
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_IsPaused(SkiffRequest *request, bool *recvPaused,
                                                       bool *sendPaused)
{
   if (request == nullptr) {
      return false;
   }
   if (recvPaused != nullptr) {
      *recvPaused = (request->pausedMask & CURLPAUSE_RECV) != 0;
   }
   if (sendPaused != nullptr) {
      *sendPaused = (request->pausedMask & CURLPAUSE_SEND) != 0;
   }
   return true;
}
