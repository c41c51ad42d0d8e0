/*
 * flow.h - pausing and resuming transfers, and the resume after a
 * throttling delay.
 */
#ifndef SKIFF_FLOW_FLOW_H
#define SKIFF_FLOW_FLOW_H

#include <cstddef>
#include <cstdint>

#include <curl/curl.h>

#include "skiff.h"
#include "util/util.h"

// Flow control.  Gives a transfer held by the library (the throttle, the
// receive budget) its own pause state back and lets it go on; a failure
// ends it.
void SkiffResumeHeldTransfer(SkiffRequest *request);
// Resumes a transfer held for the receive budget of one turn; and the
// withdrawal of a pending one (a request that ends).
void SKIFF_CALL SkiffBudgetResumeCallback(void *clientData);
void SkiffRemoveBudgetResume(SkiffRequest *request);
// Hands pausedMask to libcurl (deferred while libcurl is on the stack);
// the result of curl_easy_pause, CURLE_OK when deferred.
CURLcode SkiffApplyPausedMask(SkiffRequest *request);
// The pause bits handed to libcurl for the request's pausedMask.
int SkiffCurlPauseBits(const SkiffRequest *request);

#endif /* SKIFF_FLOW_FLOW_H */
