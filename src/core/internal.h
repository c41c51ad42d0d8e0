/*
 * internal.h - everything the library's folders offer one another, each
 * folder's own header in one include.  Nothing here is exported.
 */
#ifndef SKIFF_CORE_INTERNAL_H
#define SKIFF_CORE_INTERNAL_H

#include "platform/os.h"
#include "util/util.h"

#include "bandwidth/bandwidth.h"
#include "cookies/cookies.h"
#include "core/core.h"
#include "core/request_life.h"
#include "flow/flow.h"
#include "proxy/proxy.h"
#include "request/request.h"
#include "transfer/transfer.h"

#endif /* SKIFF_CORE_INTERNAL_H */
