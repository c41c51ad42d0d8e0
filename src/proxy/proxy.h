/*
 * proxy.h - the proxy of a request: from the environment at creation,
 * and as libcurl options at the start.
 */
#ifndef SKIFF_PROXY_PROXY_H
#define SKIFF_PROXY_PROXY_H

#include <cstddef>
#include <cstdint>

#include <curl/curl.h>

#include "skiff.h"
#include "util/util.h"

// Proxy.
void SkiffSetProxyFromEnvironment(SkiffRequest *request);
void SkiffApplyProxyOptions(SkiffRequest *request);

#endif /* SKIFF_PROXY_PROXY_H */
