// Request options beyond the base set: HTTP version and multiplexing,
// decoding, a total time limit, redirect control, method words of the
// caller's choice, and the timing query.  Each setter only records a
// value; SkiffApplyExtensionOptions turns all of them into libcurl options
// at every start, defaults included, so that nothing of an earlier
// transfer's settings can stay on a handle.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/gate.h"
#include "platform/os.h"
#include "request/request.h"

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

// A dotted IPv4 address: four decimal numbers 0-255 without leading zeros.
bool SkiffIsIpv4Text(const char *begin, const char *end)
{
   int parts = 0;
   const char *p = begin;
   while (parts < 4) {
      const char *start = p;
      unsigned value = 0;
      while (p < end && *p >= '0' && *p <= '9' && p - start < 3) {
         value = value * 10 + static_cast<unsigned>(*p - '0');
         p++;
      }
      if (p == start || value > 255 || (*start == '0' && p - start > 1)) {
         return false;
      }
      parts++;
      if (parts < 4) {
         if (p >= end || *p != '.') {
            return false;
         }
         p++;
      }
   }
   return p == end;
}

bool SkiffIsHexDigit(char c)
{
   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An IPv6 address: eight groups of up to four hex digits, one "::" for a
// run of zero groups, and an IPv4 address in place of the last two.
bool SkiffIsIpv6Text(const char *begin, const char *end)
{
   int groups = 0;
   bool elided = false;
   const char *p = begin;
   if (end - p >= 2 && p[0] == ':' && p[1] == ':') {
      elided = true;
      p += 2;
   } else if (p < end && *p == ':') {
      return false;
   }
   while (p < end) {
      const char *start = p;
      while (p < end && SkiffIsHexDigit(*p) && p - start < 4) {
         p++;
      }
      if (p < end && *p == '.') {
         // The embedded IPv4 address ends the text.
         if (!SkiffIsIpv4Text(start, end)) {
            return false;
         }
         groups += 2;
         break;
      }
      if (p == start) {
         return false;
      }
      groups++;
      if (p == end) {
         break;
      }
      if (*p != ':') {
         return false;
      }
      p++;
      if (p < end && *p == ':') {
         if (elided) {
            return false;
         }
         elided = true;
         p++;
      } else if (p == end) {
         return false; // a trailing single colon
      }
   }
   return elided ? groups <= 7 : groups == 8;
}

// HOST:PORT:ADDR, HOST a name of letters, digits, '-', '.' and '_', PORT
// 1-65535, ADDR a numeric IPv4 or IPv6 address (the latter bracketed or
// not).  On success *connectTo is the libcurl connect-to entry (malloc'd).
bool SkiffParsePin(const char *text, char **connectTo)
{
   const char *host = text;
   const char *p = host;
   while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
          *p == '-' || *p == '.' || *p == '_') {
      p++;
   }
   if (p == host || *host == '-' || *p != ':') {
      return false;
   }
   const size_t hostLength = static_cast<size_t>(p - host);
   const char *port = ++p;
   unsigned long portValue = 0;
   while (*p >= '0' && *p <= '9' && p - port < 5) {
      portValue = portValue * 10 + static_cast<unsigned long>(*p - '0');
      p++;
   }
   if (p == port || *p != ':' || portValue < 1 || portValue > 65535) {
      return false;
   }
   const size_t portLength = static_cast<size_t>(p - port);
   const char *addr = ++p;
   const char *addrEnd = addr + strlen(addr);
   bool ipv6 = false;
   if (*addr == '[') {
      if (addrEnd - addr < 2 || addrEnd[-1] != ']' || !SkiffIsIpv6Text(addr + 1, addrEnd - 1)) {
         return false;
      }
      addr++;
      addrEnd--;
      ipv6 = true;
   } else if (SkiffIsIpv6Text(addr, addrEnd)) {
      ipv6 = true;
   } else if (!SkiffIsIpv4Text(addr, addrEnd)) {
      return false;
   }
   // HOST:PORT:ADDR:PORT, an IPv6 address in brackets.
   const size_t addrLength = static_cast<size_t>(addrEnd - addr);
   const size_t size = hostLength + 2 * portLength + addrLength + 6;
   char *entry = static_cast<char *>(malloc(size));
   if (entry == nullptr) {
      return false;
   }
   snprintf(entry, size, "%.*s:%.*s:%s%.*s%s:%.*s", static_cast<int>(hostLength), host,
            static_cast<int>(portLength), port, ipv6 ? "[" : "", static_cast<int>(addrLength), addr,
            ipv6 ? "]" : "", static_cast<int>(portLength), port);
   *connectTo = entry;
   return true;
}

long SkiffIpVersionToCurl(SkiffIpVersion version)
{
   switch (version) {
   case SKIFF_IP_VERSION_4:
      return CURL_IPRESOLVE_V4;
   case SKIFF_IP_VERSION_6:
      return CURL_IPRESOLVE_V6;
   default:
      return CURL_IPRESOLVE_WHATEVER;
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
   // NULL and "whatever" clear what an earlier transfer set.
   curl_easy_setopt(easy, CURLOPT_CONNECT_TO, request->options.connectTo);
   curl_easy_setopt(easy, CURLOPT_IPRESOLVE, SkiffIpVersionToCurl(request->options.ipVersion));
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
          request->options.totalTimeoutMs == 0 && request->options.connectTo == nullptr &&
          request->options.ipVersion == SKIFF_IP_VERSION_ANY;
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
   SkiffApiScope gate;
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
   SkiffApiScope gate;
   if (request != nullptr) {
      request->options.multiplexWait = enable;
   }
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_SetAcceptEncoding(SkiffRequest *request,
                                                                const char *encodings)
{
   SkiffApiScope gate;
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
   SkiffApiScope gate;
   if (request != nullptr) {
      request->options.maxBodySize = maxBytes;
   }
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetTotalTimeout(SkiffRequest *request,
                                                              uint32_t milliseconds)
{
   SkiffApiScope gate;
   if (request != nullptr) {
      request->options.totalTimeoutMs = milliseconds;
   }
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_AddResolve(SkiffRequest *request,
                                                         const char *hostPortAddress)
{
   SkiffApiScope gate;
   if (request == nullptr) {
      return false;
   }
   if (hostPortAddress == nullptr) {
      curl_slist_free_all(request->options.connectTo);
      request->options.connectTo = nullptr;
      return true;
   }
   char *entry = nullptr;
   if (!SkiffParsePin(hostPortAddress, &entry)) {
      // The text itself is not logged: it may hold line breaks.
      Warning("Skiff: %s: Refusing a pin that is not HOST:PORT:ADDRESS with a numeric address.\n",
              "Skiff_AddResolve");
      return false;
   }
   struct curl_slist *list = curl_slist_append(request->options.connectTo, entry);
   free(entry);
   if (list == nullptr) {
      Warning("Skiff: %s: Out of memory.\n", "Skiff_AddResolve");
      return false;
   }
   request->options.connectTo = list;
   return true;
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_SetIpVersion(SkiffRequest *request,
                                                           SkiffIpVersion version)
{
   SkiffApiScope gate;
   if (request == nullptr) {
      return false;
   }
   if (version != SKIFF_IP_VERSION_ANY && version != SKIFF_IP_VERSION_4 &&
       version != SKIFF_IP_VERSION_6) {
      Log("Skiff: %s: Unknown IP version %u.\n", "Skiff_SetIpVersion",
          static_cast<unsigned>(version));
      return false;
   }
   request->options.ipVersion = version;
   return true;
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetRedirects(SkiffRequest *request, bool follow,
                                                           uint32_t maxRedirects)
{
   SkiffApiScope gate;
   if (request != nullptr) {
      request->options.followRedirects = follow;
      request->options.maxRedirects = maxRedirects;
   }
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_SetCustomMethod(SkiffRequest *request,
                                                              const char *method)
{
   SkiffApiScope gate;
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
   SkiffApiScope gate;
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

// The host-connection cap given to every multi handle the library has.
static void SkiffApplyMaxHostConnections(uint32_t maxConnections)
{
   for (CURLM *multi : {libraryState->multi, libraryState->privateMulti}) {
      if (multi == nullptr) {
         continue;
      }
      CURLMcode rc =
         curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, SkiffClampToLong(maxConnections));
      if (rc != CURLM_OK) {
         Warning("Skiff: %s: curl_multi_setopt failed: %s.\n", "Skiff_SetMaxHostConnections",
                 curl_multi_strerror(rc));
      }
   }
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_SetMaxHostConnections(uint32_t maxConnections)
{
   SkiffApiScope gate;
   if (libraryState == nullptr || libraryState->shutdownPending) {
      Log("Skiff: %s: The library is not initialised.\n", "Skiff_SetMaxHostConnections");
      return false;
   }
   // Multi handles made from now on (a private one, the fresh one after
   // idle connections were closed) take it from here.
   libraryState->maxHostConnections = maxConnections;
   if (SkiffInsideCurl()) {
      // libcurl refuses its multi options inside its callbacks: the cap
      // reaches it once libcurl has returned, before anything recorded
      // meanwhile starts.
      SkiffRecordSetting(SkiffApplyMaxHostConnections, maxConnections);
   } else {
      SkiffApplyMaxHostConnections(maxConnections);
   }
   return true;
}
