// Bandwidth groups: limits and an intrusive membership list threaded
// through the requests.
#include <cstdlib>

#include "bandwidth/bandwidth.h"
#include "core/gate.h"
#include "flow/flow.h"
#include "request/request.h"

// A member the throttle holds would stay held for ever once its resume
// callback is gone: hand libcurl its own pause state again so it goes on.
static void SkiffReleaseThrottleHold(SkiffRequest *request, bool wasHeld)
{
   // The callers read wasHeld before they remove the resume callback and call this once the
   // request has no group, so that SkiffBandwidthLimitOf gives 0 and a data callback cannot hold
   // it again.
   if (wasHeld && request->transfer.curlHandle != nullptr && request->transfer.inMulti &&
       !SkiffTransferStopped(request)) {
      SkiffApplyPausedMask(request);
   }
}

extern "C" SKIFF_EXTERN SkiffBandwidthGroup *SKIFF_CALL
Skiff_CreateBandwidthGroup(uint64_t uploadLimit, uint64_t downloadLimit)
{
   SkiffApiScope gate;
   SkiffBandwidthGroup *group =
      static_cast<SkiffBandwidthGroup *>(UtilSafeCalloc0(1, sizeof(SkiffBandwidthGroup)));
   group->uploadLimit = uploadLimit;
   group->downloadLimit = downloadLimit;
   return group;
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_ChangeBandwidthGroup(SkiffBandwidthGroup *group,
                                                                   uint64_t uploadLimit,
                                                                   uint64_t downloadLimit)
{
   SkiffApiScope gate;
   if (group != nullptr) {
      group->uploadLimit = uploadLimit;
      group->downloadLimit = downloadLimit;
   }
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_DeleteBandwidthGroup(SkiffBandwidthGroup *group)
{
   SkiffApiScope gate;
   if (group == nullptr) {
      return;
   }
   while (SkiffRequest *member = SkiffGroupPopMember(group)) {
      bool wasHeld = member->transfer.throttleHeld;
      SkiffRemoveResumeCallback(member);
      member->options.bandwidthGroup = nullptr;
      SkiffReleaseThrottleHold(member, wasHeld);
   }
   free(group);
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_AddRequestToBandwidthGroup(SkiffBandwidthGroup *group,
                                                                         SkiffRequest *request)
{
   SkiffApiScope gate;
   if (group == nullptr || request == nullptr) {
      return false;
   }
   if (request->options.bandwidthGroup == group) {
      return true;
   }
   SkiffLeaveBandwidthGroup(request->options.bandwidthGroup, request);
   request->options.bandwidthGroup = group;
   SkiffGroupLinkMember(group, request);
   return true;
}

extern "C" SKIFF_EXTERN void SKIFF_CALL
Skiff_RemoveRequestFromBandwidthGroup(SkiffBandwidthGroup *group, SkiffRequest *request)
{
   SkiffApiScope gate;
   SkiffLeaveBandwidthGroup(group, request);
}

// The library's own way out of a group: it holds the request and runs no
// deferred work (see SkiffRunDeferredWork).
void SkiffLeaveBandwidthGroup(SkiffBandwidthGroup *group, SkiffRequest *request)
{
   if (group == nullptr || request == nullptr || request->options.bandwidthGroup != group) {
      return;
   }
   if (!SkiffGroupUnlinkMember(group, request)) {
      return;
   }
   bool wasHeld = request->transfer.throttleHeld;
   SkiffRemoveResumeCallback(request);
   request->options.bandwidthGroup = nullptr;
   SkiffReleaseThrottleHold(request, wasHeld);
}
