// The connection policy per origin (scheme, host and port): how many
// transfers to one origin run at once, the rest waiting in the library's
// own queue, first in, first out.
//
// libcurl 7.88 handles a host limit of its own badly (it walks every
// connection to the host for each new transfer, and its pending list
// slowly), and without one a burst to one origin opens a connection per
// transfer: a thousand TLS handshakes, also to an HTTP/2 origin, since the
// streams beyond the first connection's limit each open one more.  So:
//   - an HTTP/1.x origin runs at most maxOriginConnections transfers at
//     once (0: no limit), one connection each;
//   - an HTTP/2 origin runs at most SKIFF_ORIGIN_STREAMS, which share the
//     connection the first of them sets up (they wait for it);
//   - an origin over TLS whose protocol is not known yet runs as many as
//     an HTTP/1.x origin, also waiting for the first one's connection,
//     until a response tells which protocol it speaks.
// A request waiting here is not started: no inactivity limit or total
// limit runs, and it does not count against the cap of Skiff_InitEx.
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "core/core.h"
#include "core/gate.h"
#include "request/request.h"

enum SkiffOriginProtocol : uint8_t { ORIGIN_UNKNOWN, ORIGIN_HTTP1, ORIGIN_HTTP2 };

struct SkiffOrigin {
   uint32_t active; // transfers started and not yet out of their multi handle
   SkiffOriginProtocol protocol;
   SkiffRequestQueue waiting;
   const std::string *key; // the record's key in the table
};

namespace {

std::unordered_map<std::string, SkiffOrigin> &Origins()
{
   static std::unordered_map<std::string, SkiffOrigin> origins;
   return origins;
}

bool IsTlsUrl(const char *url)
{
   return StrUtil_CaselessStartsWith(url, "https://");
}

// "scheme://host:port" in lower case, the default port filled in; the
// user-info dropped.  A grouping key only: a URL libcurl reads otherwise
// at worst shares a record with another.
std::string OriginKey(const char *url)
{
   const char *scheme = strstr(url, "://");
   const char *start = scheme != nullptr ? scheme + 3 : url;
   const char *end = start + strcspn(start, "/?#");
   for (const char *p = end; p > start; p--) {
      if (p[-1] == '@') {
         start = p;
         break;
      }
   }
   const bool tls = IsTlsUrl(url);
   std::string key(tls ? "https://" : "http://");
   for (const char *p = start; p < end; p++) {
      key.push_back(SkiffAsciiLower(*p));
   }
   // A port after the host (not inside an IPv6 literal's brackets).
   size_t bracket = key.rfind(']');
   size_t colon = key.rfind(':');
   if (colon == std::string::npos || colon < strlen("https://") ||
       (bracket != std::string::npos && colon < bracket)) {
      key.append(tls ? ":443" : ":80");
   }
   return key;
}

// How many transfers the origin may run at once for this request.
uint32_t OriginLimit(const SkiffOrigin &origin, const SkiffRequest *request)
{
   const uint32_t perConnection = libraryState->maxOriginConnections;
   const SkiffHttpVersion version = request->options.httpVersion;
   const bool tls = IsTlsUrl(request->options.url);
   // A request under a TLS context procedure has a connection of its own,
   // whatever the origin speaks; HTTP/2 is asked for over TLS only; where
   // libcurl cannot share an h2c connection, each has its own.
   const bool ownOrHttp1 = version == SKIFF_HTTP_VERSION_1_0 || version == SKIFF_HTTP_VERSION_1_1 ||
                           request->options.sslCtxProc != nullptr ||
                           (!tls && version != SKIFF_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
   bool http2;
   if (ownOrHttp1) {
      http2 = false;
   } else if (version == SKIFF_HTTP_VERSION_2_PRIOR_KNOWLEDGE) {
      http2 = tls || !SkiffLibcurlBreaksH2c();
   } else if (origin.protocol == ORIGIN_UNKNOWN) {
      // Until the first answer tells: few, all waiting for the first
      // connection, so that an HTTP/2 origin gets one.
      return perConnection == 0 || perConnection > SKIFF_ORIGIN_STREAMS ? SKIFF_ORIGIN_STREAMS
                                                                        : perConnection;
   } else {
      http2 = origin.protocol == ORIGIN_HTTP2;
   }
   if (http2) {
      return SKIFF_ORIGIN_STREAMS;
   }
   return perConnection == 0 ? UINT32_MAX : perConnection;
}

// Whether the request's transfer should wait for a connection being set
// up to its origin instead of opening its own: where that connection may
// carry it as another stream.
bool WaitsForMultiplexing(const SkiffOrigin &origin, const SkiffRequest *request)
{
   const SkiffHttpVersion version = request->options.httpVersion;
   if (request->options.multiplexWait) {
      return true;
   }
   if (version == SKIFF_HTTP_VERSION_1_0 || version == SKIFF_HTTP_VERSION_1_1 ||
       request->transfer.ownConnection) {
      return false;
   }
   return version == SKIFF_HTTP_VERSION_2_PRIOR_KNOWLEDGE ||
          (IsTlsUrl(request->options.url) && origin.protocol != ORIGIN_HTTP1);
}

// Origins recorded beyond which one without transfers or waiting requests
// is forgotten when its last transfer ends.
const size_t kOriginsKept = 1024;

void UnlinkWaiting(SkiffOrigin *origin, SkiffRequest *request)
{
   SkiffQueueUnlink(&origin->waiting, request);
   request->transfer.originWaiting = false;
}

// Whether the request lets its origin choose the protocol, so that its
// answer tells what the origin speaks.
bool LetsTheOriginChoose(const SkiffRequest *request)
{
   const SkiffHttpVersion version = request->options.httpVersion;
   return (version == SKIFF_HTTP_VERSION_DEFAULT || version == SKIFF_HTTP_VERSION_2) &&
          IsTlsUrl(request->options.url) && request->options.sslCtxProc == nullptr;
}

// As many waiting requests as now have room go to the front of the
// pending queue, in their order; each is admitted again when it is taken
// from there.
void MoveWaiting(SkiffOrigin *origin)
{
   if (origin->waiting.count == 0) {
      return;
   }
   uint32_t limit = OriginLimit(*origin, origin->waiting.head);
   uint32_t room = limit > origin->active ? limit - origin->active : 0;
   SkiffRequest *after = nullptr;
   for (uint32_t i = 0; i < room && origin->waiting.count > 0; i++) {
      SkiffRequest *next = origin->waiting.head;
      UnlinkWaiting(origin, next);
      // Looked up again when it is taken: the record may be gone by then.
      next->transfer.origin = nullptr;
      SkiffLifeEnqueue(libraryState->pendingQueue, after, next);
      after = next;
   }
   if (after != nullptr) {
      // Started by the next driver pass, also when no transfer is left to
      // bring one.
      libraryState->drainPending = true;
      SkiffArmDriverTimer();
   }
}

} // namespace

void SkiffOriginNoteStatusLine(SkiffRequest *request, const char *line, size_t length)
{
   SkiffOrigin *origin = request->transfer.origin;
   if (origin == nullptr || request->transfer.originWaiting || length < 6 ||
       (line[5] != '1' && line[5] != '2') || !LetsTheOriginChoose(request)) {
      return;
   }
   SkiffOriginProtocol protocol = line[5] == '2' ? ORIGIN_HTTP2 : ORIGIN_HTTP1;
   if (origin->protocol != protocol && !libraryState->shuttingDown) {
      origin->protocol = protocol;
      MoveWaiting(origin);
   }
}

bool SkiffOriginAdmit(SkiffRequest *request)
{
   SkiffOrigin *origin = request->transfer.origin;
   if (origin == nullptr) {
      try {
         auto entry = Origins().emplace(OriginKey(request->options.url), SkiffOrigin{});
         origin = &entry.first->second;
         origin->key = &entry.first->first;
      } catch (const std::bad_alloc &) {
         Panic("Skiff: out of memory recording an origin.\n");
      }
   }
   if (origin->active >= OriginLimit(*origin, request)) {
      // Behind the others waiting for this origin.
      request->transfer.origin = origin;
      request->transfer.originWaiting = true;
      SkiffLifeEnqueue(&origin->waiting, origin->waiting.tail, request);
      return false;
   }
   origin->active++;
   request->transfer.origin = origin;
   request->transfer.originWaiting = false;
   return true;
}

void SkiffOriginSetMultiplexWait(SkiffRequest *request)
{
   curl_easy_setopt(request->transfer.curlHandle, CURLOPT_PIPEWAIT,
                    WaitsForMultiplexing(*request->transfer.origin, request) ? 1L : 0L);
}

void SkiffOriginRelease(SkiffRequest *request)
{
   SkiffOrigin *origin = request->transfer.origin;
   if (origin == nullptr || request->transfer.originWaiting) {
      return;
   }
   request->transfer.origin = nullptr;
   origin->active--;
   // What the answer tells of the protocol, for the requests that let the
   // origin choose.
   long used = CURL_HTTP_VERSION_NONE;
   if (LetsTheOriginChoose(request) && request->transfer.curlHandle != nullptr &&
       curl_easy_getinfo(request->transfer.curlHandle, CURLINFO_HTTP_VERSION, &used) == CURLE_OK &&
       used != CURL_HTTP_VERSION_NONE) {
      origin->protocol = used == CURL_HTTP_VERSION_2_0 ? ORIGIN_HTTP2 : ORIGIN_HTTP1;
   }
   if (libraryState->shuttingDown) {
      return;
   }
   if (origin->waiting.count == 0) {
      if (origin->active == 0 && Origins().size() > kOriginsKept) {
         Origins().erase(*origin->key);
      }
      return;
   }
   MoveWaiting(origin);
}

void SkiffOriginUnwait(SkiffRequest *request)
{
   UnlinkWaiting(request->transfer.origin, request);
   request->transfer.origin = nullptr;
}

void SkiffOriginsFreeWaiting(void)
{
   for (auto &entry : Origins()) {
      SkiffRequestQueue *queue = &entry.second.waiting;
      while (queue->head != nullptr) {
         SkiffRequest *request = queue->head;
         SkiffOriginUnwait(request);
         Skiff_FreeRequest(request);
      }
   }
   Origins().clear();
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_SetMaxOriginConnections(uint32_t maxConnections)
{
   SkiffApiScope gate;
   if (libraryState == nullptr) {
      Log("Skiff: %s: The library is not initialised.\n", "Skiff_SetMaxOriginConnections");
      return false;
   }
   libraryState->maxOriginConnections = maxConnections;
   return true;
}
