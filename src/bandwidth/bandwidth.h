/*
 * bandwidth.h - bandwidth groups, the rate measurement of every transfer
 * and the throttle that holds group members to their share.
 */
#ifndef SKIFF_BANDWIDTH_BANDWIDTH_H
#define SKIFF_BANDWIDTH_BANDWIDTH_H

#include <cstddef>
#include <cstdint>

#include <curl/curl.h>

#include "skiff.h"
#include "util/util.h"

enum SkiffTransferDirection : int16_t {
   SKIFF_DIRECTION_UPLOAD = 0,
   SKIFF_DIRECTION_DOWNLOAD = 1,
};

struct SkiffTransferStats {
   uint64_t transferredBytes;
   uint64_t windowBytes;
   uint64_t bytesPerSecond;
   uint64_t windowStart;
   uint64_t lastUpdate;
};

void SkiffBandwidthReset(SkiffTransferStats *stats);
void SkiffBandwidthUpdate(SkiffTransferStats *stats, uint64_t transferredBytes);
// limit: the bytes per second in force for the direction, 0 for none.
void SkiffBandwidthTrimWindow(SkiffTransferStats *stats, uint64_t limit);
int64_t SkiffBandwidthGetDelay(SkiffBandwidthGroup *group, SkiffRequest *request,
                               SkiffTransferDirection direction);
// The throttle step of a data callback: true when the request's group holds
// this direction back, after the resume callback has been registered.
bool SkiffBandwidthHold(SkiffRequest *request, SkiffTransferDirection direction);
// The host callback that ends the hold, and the withdrawal of a pending
// one (only when registered: transfer.throttleHeld).
void SKIFF_CALL SkiffResumeCallback(void *clientData);
void SkiffRemoveResumeCallback(SkiffRequest *request);
// The most bytes a data callback hands on at once in a throttled direction:
// a thirty-second of the member's share (at least 1), so that the piece let
// through after a hold, which the measurement sees only later, stays small
// against the limit.  SIZE_MAX without a limit.
size_t SkiffBandwidthPieceLimit(const SkiffRequest *request, SkiffTransferDirection direction);
// The limit of the request's group for the direction; 0 without one.
uint64_t SkiffBandwidthLimitOf(const SkiffRequest *request, SkiffTransferDirection direction);

struct SkiffBandwidthGroup {
   uint64_t uploadLimit;
   uint64_t downloadLimit;
   SkiffRequest *members;
};

// Bandwidth groups: leaving the group without carrying out deferred work.
void SkiffLeaveBandwidthGroup(SkiffBandwidthGroup *group, SkiffRequest *request);

#endif /* SKIFF_BANDWIDTH_BANDWIDTH_H */
