// Secret header lines and redirects.  libcurl sends Authorization and
// Cookie lines of the caller's to the host of the first request only; the
// other lines the caller marks secret (Proxy-Authorization, and the names
// given to Skiff_AddTraceSecretHeader) are held to the same rule here: a
// request that a redirect sends to another scheme, host or port goes out
// with a copy of the header list without them.
#include <cstring>

#include "request/request.h"

// The name of a header line: the text before its ':' (or ';', libcurl's
// form of a line with an empty value).
static size_t SkiffHeaderNameLength(const char *line)
{
   return strcspn(line, ":;");
}

static bool SkiffIsSecretHeaderLine(const char *line)
{
   size_t length = SkiffHeaderNameLength(line);
   return SkiffCaselessEqualN(line, length, "Authorization") ||
          SkiffCaselessEqualN(line, length, "Proxy-Authorization") ||
          SkiffCaselessEqualN(line, length, "Cookie") || SkiffIsCallerSecretHeader(line, length);
}

void SkiffFreeRedirectHeaders(SkiffRequest *request)
{
   curl_slist_free_all(request->transfer.otherHostHeaders);
   request->transfer.otherHostHeaders = nullptr;
}

// The origin of a URL (scheme, host and port, the default one filled in),
// lower-cased where case does not count; false when it does not parse.
static bool SkiffUrlOrigin(const char *url, char **scheme, char **host, char **port)
{
   *scheme = *host = *port = nullptr;
   CURLU *handle = curl_url();
   if (handle == nullptr) {
      return false;
   }
   bool ok = curl_url_set(handle, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
             curl_url_get(handle, CURLUPART_SCHEME, scheme, 0) == CURLUE_OK &&
             curl_url_get(handle, CURLUPART_HOST, host, 0) == CURLUE_OK &&
             curl_url_get(handle, CURLUPART_PORT, port, CURLU_DEFAULT_PORT) == CURLUE_OK;
   curl_url_cleanup(handle);
   return ok;
}

static bool SkiffSameOrigin(const char *a, const char *b)
{
   char *part[2][3] = {};
   bool same = SkiffUrlOrigin(a, &part[0][0], &part[0][1], &part[0][2]) &&
               SkiffUrlOrigin(b, &part[1][0], &part[1][1], &part[1][2]);
   for (int i = 0; same && i < 3; i++) {
      size_t n = strlen(part[0][i]);
      same = n == strlen(part[1][i]) && SkiffCaselessEqualN(part[0][i], n, part[1][i]);
   }
   for (auto &url : part) {
      for (char *text : url) {
         curl_free(text);
      }
   }
   return same;
}

#if LIBCURL_VERSION_NUM >= 0x075000
// libcurl's pre-request callback: before each request of the transfer
// (the first, every redirect, every authentication round), the header
// list that fits where it goes.  A URL that does not parse counts as
// another host.
static int SkiffRedirectPrereq(void *clientp, char * /*primaryIp*/, char * /*localIp*/,
                               int /*primaryPort*/, int /*localPort*/)
{
   SkiffCurlCallbackScope scope;
   SkiffRequest *request = static_cast<SkiffRequest *>(clientp);
   if (SkiffTransferStopped(request)) {
      return CURL_PREREQFUNC_ABORT;
   }
   char *url = nullptr;
   curl_easy_getinfo(request->transfer.curlHandle, CURLINFO_EFFECTIVE_URL, &url);
   const bool home = url != nullptr && SkiffSameOrigin(url, request->options.url);
   curl_easy_setopt(request->transfer.curlHandle, CURLOPT_HTTPHEADER,
                    home ? request->options.requestHeaders : request->transfer.otherHostHeaders);
   return CURL_PREREQFUNC_OK;
}
#endif

void SkiffSetRedirectHeaders(SkiffRequest *request)
{
   SkiffFreeRedirectHeaders(request);
   bool secret = false;
   for (curl_slist *line = request->options.requestHeaders; line != nullptr; line = line->next) {
      secret = secret || SkiffIsSecretHeaderLine(line->data);
   }
   if (!secret) {
      return;
   }
#if LIBCURL_VERSION_NUM >= 0x075000
   curl_slist *others = nullptr;
   for (curl_slist *line = request->options.requestHeaders; line != nullptr; line = line->next) {
      if (SkiffIsSecretHeaderLine(line->data)) {
         continue;
      }
      curl_slist *grown = curl_slist_append(others, line->data);
      if (grown == nullptr) {
         // Out of memory: another host gets no line of the caller's.
         curl_slist_free_all(others);
         others = nullptr;
         break;
      }
      others = grown;
   }
   request->transfer.otherHostHeaders = others;
   CURL *easy = request->transfer.curlHandle;
   curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, SkiffRedirectPrereq);
   curl_easy_setopt(easy, CURLOPT_PREREQDATA, request);
#else
   // Without the pre-request callback a redirect could not drop them: such
   // a request does not follow redirects.
   curl_easy_setopt(request->transfer.curlHandle, CURLOPT_FOLLOWLOCATION, 0L);
#endif
}
