// Request options beyond the base set: HTTP version and multiplexing,
// decoding, a total time limit, redirect control, method words of the
// caller's choice, and the timing query.  Each setter only records a
// value; SkiffApplyExtensionOptions turns all of them into libcurl options
// at every start, defaults included, so that nothing of an earlier
// transfer's settings can stay on a handle.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/internal.h"

namespace {

long SkiffClampToLong(uint32_t value)
{
   // long has 32 bits on Windows.
   return value > static_cast<uint32_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(value);
}

// tchar of the HTTP token grammar: what a method word may consist of.
bool SkiffIsTokenChar(unsigned char c)
{
   if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      return true;
   }
   return c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool SkiffIsMethodToken(const char *text)
{
   if (*text == '\0') {
      return false;
   }
   for (const char *p = text; *p != '\0'; p++) {
      if (!SkiffIsTokenChar(static_cast<unsigned char>(*p))) {
         return false;
      }
   }
   return true;
}

long SkiffHttpVersionToCurl(SkiffHttpVersion version)
{
   switch (version) {
   case SKIFF_HTTP_VERSION_1_0:
      return CURL_HTTP_VERSION_1_0;
   case SKIFF_HTTP_VERSION_1_1:
      return CURL_HTTP_VERSION_1_1;
   case SKIFF_HTTP_VERSION_2:
      return CURL_HTTP_VERSION_2TLS;
   case SKIFF_HTTP_VERSION_2_PRIOR_KNOWLEDGE:
      return CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
   default:
      return CURL_HTTP_VERSION_NONE;
   }
}

} // namespace

// On a zeroed request the rest already has its default: no custom method,
// nothing decoded, SKIFF_HTTP_VERSION_DEFAULT, no multiplex wait, no
// total limit, an empty error buffer.
void SkiffInitExtensionOptions(SkiffRequest *request)
{
   request->options.followRedirects = true;
   request->options.maxRedirects = SKIFF_DEFAULT_MAX_REDIRECTS;
}

void SkiffFreeExtensionOptions(SkiffRequest *request)
{
   free(request->options.customMethod);
   request->options.customMethod = nullptr;
   free(request->options.acceptEncoding);
   request->options.acceptEncoding = nullptr;
}

void SkiffApplyExtensionOptions(SkiffRequest *request)
{
   CURL *easy = request->transfer.curlHandle;
   curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request->options.followRedirects ? 1L : 0L);
   // Always a bound: older libcurl follows redirects without end, and a
   // server that redirects to itself would hold the transfer for ever.
   curl_easy_setopt(easy, CURLOPT_MAXREDIRS, SkiffClampToLong(request->options.maxRedirects));
   curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                    SkiffHttpVersionToCurl(request->options.httpVersion));
   curl_easy_setopt(easy, CURLOPT_PIPEWAIT, request->options.multiplexWait ? 1L : 0L);
   // NULL turns libcurl's decoders off again.
   curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, request->options.acceptEncoding);
   curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, SkiffClampToLong(request->options.totalTimeoutMs));
   // The total limit is also checked where data arrive (SkiffPastTotalLimit).
   SkiffGetCurrentTime(&request->transfer.startTime);
   if (request->options.customMethod != nullptr) {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request->options.customMethod);
      if (strcmp(request->options.customMethod, "HEAD") == 0) {
         // libcurl would wait for the body a HEAD answer announces.
         curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      }
   } else if (request->options.method != SKIFF_METHOD_DELETE) {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
   }
   SkiffSetErrorBuffer(request);
}

bool SkiffExtensionOptionsAreDefault(const SkiffRequest *request)
{
   return request->options.customMethod == nullptr && request->options.acceptEncoding == nullptr &&
          request->options.httpVersion == SKIFF_HTTP_VERSION_DEFAULT &&
          !request->options.multiplexWait && request->options.followRedirects &&
          request->options.maxRedirects == SKIFF_DEFAULT_MAX_REDIRECTS &&
          request->options.totalTimeoutMs == 0;
}

void SkiffSetErrorBuffer(SkiffRequest *request)
{
   request->result.errorBuffer[0] = '\0';
   curl_easy_setopt(request->transfer.curlHandle, CURLOPT_ERRORBUFFER, request->result.errorBuffer);
}

uint32_t SkiffHttpVersionFromCurl(long version)
{
   switch (version) {
   case CURL_HTTP_VERSION_1_0:
      return SKIFF_HTTP_VERSION_1_0;
   case CURL_HTTP_VERSION_1_1:
      return SKIFF_HTTP_VERSION_1_1;
   case CURL_HTTP_VERSION_2_0:
      return SKIFF_HTTP_VERSION_2;
   case CURL_HTTP_VERSION_3:
      return SKIFF_HTTP_VERSION_3;
   default:
      return 0;
   }
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_SetHttpVersion(SkiffRequest *request,
                                                             SkiffHttpVersion version)
{
   if (request == nullptr) {
      return false;
   }
   switch (version) {
   case SKIFF_HTTP_VERSION_DEFAULT:
   case SKIFF_HTTP_VERSION_1_0:
   case SKIFF_HTTP_VERSION_1_1:
   case SKIFF_HTTP_VERSION_2:
      break;
   case SKIFF_HTTP_VERSION_2_PRIOR_KNOWLEDGE:
      // Without HTTP/2 libcurl would refuse the option at start, and the
      // request would go out as HTTP/1.1 to a server that expects HTTP/2.
      if ((curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) == 0) {
         Log("Skiff: %s: This libcurl has no HTTP/2.\n", "Skiff_SetHttpVersion");
         return false;
      }
      break;
   default:
      Log("Skiff: %s: Unknown HTTP version %u.\n", "Skiff_SetHttpVersion",
          static_cast<unsigned>(version));
      return false;
   }
   request->options.httpVersion = version;
   return true;
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetMultiplexWait(SkiffRequest *request, bool enable)
{
   if (request != nullptr) {
      request->options.multiplexWait = enable;
   }
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_SetAcceptEncoding(SkiffRequest *request,
                                                                const char *encodings)
{
   if (request == nullptr) {
      return false;
   }
   if (SkiffRefuseLineBreaks(encodings, "Skiff_SetAcceptEncoding", "an encoding list")) {
      return false;
   }
   free(request->options.acceptEncoding);
   request->options.acceptEncoding = UtilSafeStrdup0(encodings);
   return true;
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetMaxBodySize(SkiffRequest *request,
                                                             uint64_t maxBytes)
{
   if (request != nullptr) {
      request->options.maxBodySize = maxBytes;
   }
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetTotalTimeout(SkiffRequest *request,
                                                              uint32_t milliseconds)
{
   if (request != nullptr) {
      request->options.totalTimeoutMs = milliseconds;
   }
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetRedirects(SkiffRequest *request, bool follow,
                                                           uint32_t maxRedirects)
{
   if (request != nullptr) {
      request->options.followRedirects = follow;
      request->options.maxRedirects = maxRedirects;
   }
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_SetCustomMethod(SkiffRequest *request,
                                                              const char *method)
{
   if (request == nullptr) {
      return false;
   }
   if (method != nullptr && !SkiffIsMethodToken(method)) {
      // The word itself is not logged: it may hold line breaks.
      Warning("Skiff: %s: Refusing a method that is not a valid HTTP method token.\n",
              "Skiff_SetCustomMethod");
      return false;
   }
   free(request->options.customMethod);
   request->options.customMethod = UtilSafeStrdup0(method);
   return true;
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_GetTransferTiming(SkiffRequest *request,
                                                                SkiffTransferTiming *timing,
                                                                size_t size)
{
   if (request == nullptr || timing == nullptr || size == 0 ||
       request->transfer.curlHandle == nullptr) {
      return false;
   }
   CURL *easy = request->transfer.curlHandle;
   SkiffTransferTiming all;
   memset(&all, 0, sizeof all);
   struct {
      CURLINFO info;
      uint64_t *field;
   } const times[] = {
      {CURLINFO_NAMELOOKUP_TIME_T, &all.nameLookup},
      {CURLINFO_CONNECT_TIME_T, &all.connect},
      {CURLINFO_APPCONNECT_TIME_T, &all.tlsHandshake},
      {CURLINFO_STARTTRANSFER_TIME_T, &all.firstByte},
      {CURLINFO_TOTAL_TIME_T, &all.total},
      {CURLINFO_REDIRECT_TIME_T, &all.redirect},
   };
   for (const auto &t : times) {
      curl_off_t value = 0;
      if (curl_easy_getinfo(easy, t.info, &value) == CURLE_OK && value > 0) {
         *t.field = static_cast<uint64_t>(value);
      }
   }
   long count = 0;
   if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &count) == CURLE_OK && count > 0) {
      all.redirectCount = static_cast<uint32_t>(count);
   }
   count = 0;
   if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &count) == CURLE_OK && count > 0) {
      all.newConnections = static_cast<uint32_t>(count);
   }
   if (all.newConnections == 0) {
      // A reused connection: libcurl still reports the few microseconds
      // it spent finding it as a name lookup and a connect.
      all.nameLookup = 0;
      all.connect = 0;
      all.tlsHandshake = 0;
   }
   memcpy(timing, &all, size < sizeof all ? size : sizeof all);
   return true;
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_SetMaxHostConnections(uint32_t maxConnections)
{
   if (libraryState == nullptr) {
      Log("Skiff: %s: The library is not initialised.\n", "Skiff_SetMaxHostConnections");
      return false;
   }
   if (curl_multi_setopt(libraryState->multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                         SkiffClampToLong(maxConnections)) != CURLM_OK) {
      return false;
   }
   if (libraryState->privateMulti != nullptr) {
      curl_multi_setopt(libraryState->privateMulti, CURLMOPT_MAX_HOST_CONNECTIONS,
                        SkiffClampToLong(maxConnections));
   }
   libraryState->maxHostConnections = maxConnections;
   return true;
}
