// Request creation, with every default.
#include <cstdlib>
#include <cstring>

#include "core/gate.h"
#include "cookies/cookies.h"
#include "proxy/proxy.h"
#include "request/request.h"

// Builds a request in one go: the exported creators check the URL and method, settle who owns the
// body, then hand over to one common routine. That routine resolves the cookie jar first, since
// this is the step that can make it return null, and only then allocates and fills the request.
// Texts are copied, while the body source is stored as the pointer given.
static char *SkiffCopyNonEmpty(const char *s)
{
   return (s != nullptr && s[0] != '\0') ? UtilSafeStrdup0(s) : nullptr;
}

static SkiffRequest *SkiffCreateRequestCommon(const char *url, SkiffMethod method,
                                              uint32_t requestFlags, SkiffCookieJar *cookieJar,
                                              const char *header, SkiffSource *body, bool ownBody,
                                              const char *sslCAFile, const char *sslCAPath)
{
   if (cookieJar == SKIFF_DEFAULT_COOKIE_JAR) {
      // The default jar is made on first use and shared by later requests. After a failure the
      // pointer stays null, so the next request tries again.
      if (defaultCookieJar == nullptr) {
         defaultCookieJar = SkiffCookieJarCreateInMemory();
         if (defaultCookieJar == nullptr) {
            Warning("Skiff: Failed to create the default cookie jar.\n");
            // No request exists yet to take over the body, so an owned one must be freed here; a
            // caller's own source is left alone.
            if (ownBody) {
               Skiff_FreeSource(body);
            }
            return nullptr;
         }
      }
      cookieJar = defaultCookieJar;
   }

   // Zeroed: every field not set here starts as 0, NULL or false
   // (SKIFF_STATE_IDLE, no pause, no credentials, no limits).
   SkiffRequest *request = static_cast<SkiffRequest *>(UtilSafeCalloc0(1, sizeof(SkiffRequest)));
   request->options.url = UtilSafeStrdup0(url);
   request->options.urlRefused = SkiffRefuseUrl(url, "Skiff_CreateRequest");
   request->options.requestFlags = requestFlags;
   request->options.method = method;
   request->options.cookieJar = cookieJar;
   SkiffCookieJarAcquire(cookieJar);
   if (header != nullptr) {
      // A header that cannot be appended is logged there; the request goes on without it.
      Skiff_AppendRequestHeader(request, header);
   }
   request->options.body = body;
   DynBuf_Init(&request->result.recvBuf);
   // Zero would be a valid length or range end, so -1 replaces the zeroed value.
   request->result.recvContentInfo.totalLength = -1;
   request->result.recvContentInfo.contentLength = -1;
   request->result.recvContentInfo.rangeEnd = -1;
   SkiffSetProxyFromEnvironment(request);
   request->options.sslCAFile = SkiffCopyNonEmpty(sslCAFile);
   request->options.sslCAPath = SkiffCopyNonEmpty(sslCAPath);
   request->options.ownBody = ownBody;
   // Redirect defaults are not zero, so they need setting after the zeroed allocation.
   SkiffInitExtensionOptions(request);
   return request;
}

extern "C" SKIFF_EXTERN SkiffRequest *SKIFF_CALL Skiff_CreateRequestWithSSL(
   const char *url, SkiffMethod method, SkiffCookieJar *cookieJar, const char *header,
   const char *body, const char *sslCAFile, const char *sslCAPath)
{
   SkiffApiScope gate;
   // Checked before the body source is allocated, so this return has nothing to free. Methods 0 to
   // 4 pass.
   if (url == nullptr || method >= 5) {
      return nullptr;
   }
   // A NULL body text is taken as no body.
   SkiffSource *source = Skiff_AllocStringSource(body != nullptr ? body : "");
   // The source was made here and the caller never sees it, hence ownership goes to the request.
   return SkiffCreateRequestCommon(url, method, 0, cookieJar, header, source, true, sslCAFile,
                                   sslCAPath);
}

extern "C" SKIFF_EXTERN SkiffRequest *SKIFF_CALL Skiff_CreateRequest(const char *url,
                                                                     SkiffMethod method,
                                                                     SkiffCookieJar *cookieJar,
                                                                     const char *header,
                                                                     const char *body)
{
   SkiffApiScope gate;
   return Skiff_CreateRequestWithSSL(url, method, cookieJar, header, body, nullptr, nullptr);
}

extern "C" SKIFF_EXTERN SkiffRequest *SKIFF_CALL Skiff_CreateRequestEx(
   const char *url, SkiffMethod method, uint32_t requestFlags, SkiffCookieJar *cookieJar,
   const char *header, SkiffSource *bodySource, const char *sslCAFile, const char *sslCAPath)
{
   SkiffApiScope gate;
   if (url == nullptr || method >= 5) {
      return nullptr;
   }
   // Passing false leaves the body source with the caller, even when creation fails.
   return SkiffCreateRequestCommon(url, method, requestFlags, cookieJar, header, bodySource, false,
                                   sslCAFile, sslCAPath);
}
