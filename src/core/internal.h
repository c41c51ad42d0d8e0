/*
 * internal.h - every folder's own header in one include, for the tests
 * that reach inside the library.  The library's own files include only
 * the folder headers they use: util and platform at the bottom, each
 * folder's header on util alone, the request record (request/request.h)
 * on the headers of the folders whose types it holds.  Nothing here is
 * exported.
 */
#ifndef SKIFF_CORE_INTERNAL_H
#define SKIFF_CORE_INTERNAL_H

#include "platform/os.h"
#include "util/util.h"

#include "bandwidth/bandwidth.h"
#include "cookies/cookies.h"
#include "core/core.h"
#include "core/gate.h"
#include "core/request_life.h"
#include "flow/flow.h"
#include "proxy/proxy.h"
#include "request/request.h"
#include "transfer/transfer.h"

#endif /* SKIFF_CORE_INTERNAL_H */
