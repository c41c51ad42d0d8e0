// URL parsing on libcurl's URL API (see url.h).
#include "util/url.h"

#include <cstdlib>
#include <cstring>

#include <curl/curl.h>

#include "util/memory.h"

void HttpURI_InfoInit(HttpURIInfo *info, const char *url)
{
   // The zeroed parts make a release valid even if no parse follows. The url pointer is borrowed
   // and must stay valid until the parse.
   memset(info, 0, sizeof *info);
   info->url = url;
}

namespace {
char *TakeUrlPart(CURLU *handle, CURLUPart part, unsigned flags)
{
   char *value = nullptr;
   // A part missing from the URL comes back as an error code, which becomes NULL here.
   if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) {
      return nullptr;
   }
   // libcurl's string has to go back through curl_free, while the release uses free, so the caller
   // gets a copy from malloc.
   char *copy = UtilSafeStrdup0(value);
   curl_free(value);
   return copy;
}
} // namespace

bool HttpURI_ParseAndDecodeURL(HttpURIInfo *info)
{
   if (info->url == nullptr) {
      return false;
   }
   CURLU *handle = curl_url();
   if (handle == nullptr) {
      return false;
   }
   bool ok = curl_url_set(handle, CURLUPART_URL, info->url, 0) == CURLUE_OK;
   if (ok) {
      info->user = TakeUrlPart(handle, CURLUPART_USER, CURLU_URLDECODE);
      info->password = TakeUrlPart(handle, CURLUPART_PASSWORD, CURLU_URLDECODE);
      char *host = TakeUrlPart(handle, CURLUPART_HOST, CURLU_URLDECODE);
      // libcurl keeps the brackets of an IPv6 literal; callers want the address.
      if (host != nullptr && host[0] == '[') {
         size_t n = strlen(host);
         // For "[::1]", n is 5 and end is 4: three bytes move down and the NUL lands at index 3,
         // giving "::1".
         size_t end = n > 0 && host[n - 1] == ']' ? n - 1 : n;
         memmove(host, host + 1, end - 1);
         host[end - 1] = '\0';
      }
      info->host = host;
      // Without a default-port flag this is the port written in the URL, or NULL.
      info->port = TakeUrlPart(handle, CURLUPART_PORT, 0);
   }
   curl_url_cleanup(handle);
   return ok;
}

void HttpURI_InfoRelease(HttpURIInfo *info)
{
   free(info->user);
   UtilFreeSecret(info->password);
   free(info->host);
   free(info->port);
   // Cleared pointers make a second release do nothing.
   info->user = info->password = info->host = info->port = nullptr;
}
