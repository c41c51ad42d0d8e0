// Per-request options: each call only records a value, which the start of
// the transfer turns into libcurl options.
#include <cstdlib>
#include <cstring>

#include "core/gate.h"
#include "request/request.h"

// Outside input must not be able to add header lines of its own.
static bool SkiffHasLineBreak(const char *text)
{
   return strpbrk(text, "\r\n") != nullptr;
}

bool SkiffRefuseLineBreaks(const char *text, const char *caller, const char *what)
{
   if (text == nullptr || !SkiffHasLineBreak(text)) {
      return false;
   }
   Log("Skiff: %s: Refusing %s that contains CR or LF.\n", caller, what);
   return true;
}

// One decoded part of a URL: false when libcurl cannot decode it, which it
// refuses for any control character (the part itself is not shown).
static bool SkiffUrlPartIsClean(CURLU *handle, CURLUPart part)
{
   char *text = nullptr;
   CURLUcode rc = curl_url_get(handle, part, &text, CURLU_URLDECODE);
   bool clean = rc != CURLUE_URLDECODE && (text == nullptr || !SkiffHasLineBreak(text));
   if (text != nullptr) {
      memset(text, 0, strlen(text));
   }
   curl_free(text);
   return clean;
}

bool SkiffRefuseUrl(const char *url, const char *caller)
{
   if (SkiffRefuseLineBreaks(url, caller, "a URL")) {
      return true;
   }
   // libcurl decodes the user name and password of a URL before it uses
   // them, so "%0D%0A" there would be a raw line break in a Digest header.
   // Without an "@" there is neither, and without a "%" nothing decodes to
   // anything but itself: most URLs are not parsed here at all.
   if (strchr(url, '@') == nullptr || strchr(url, '%') == nullptr) {
      return false;
   }
   CURLU *handle = curl_url();
   bool refused = false;
   if (handle != nullptr &&
       curl_url_set(handle, CURLUPART_URL, url, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
          CURLUE_OK) {
      refused = !SkiffUrlPartIsClean(handle, CURLUPART_USER) ||
                !SkiffUrlPartIsClean(handle, CURLUPART_PASSWORD);
   }
   curl_url_cleanup(handle);
   if (refused) {
      Log("Skiff: %s: Refusing a URL whose user name or password contains a control character.\n",
          caller);
   }
   return refused;
}

static bool SkiffAppendHeaderLine(SkiffRequest *request, const char *header, const char *caller)
{
   if (SkiffHasLineBreak(header)) {
      Log("Skiff: %s: Refusing a header line that contains CR or LF.\n", caller);
      return false;
   }
   struct curl_slist *list = curl_slist_append(request->options.requestHeaders, header);
   if (list == nullptr) {
      Log(
         "Skiff: AppendRequestHeader failed to append to the request header. Insufficient memory.\n");
      return false;
   }
   request->options.requestHeaders = list;
   return true;
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_AppendRequestHeader(SkiffRequest *request,
                                                                  const char *header)
{
   SkiffApiScope gate;
   if (header == nullptr || request == nullptr) {
      return false;
   }
   return SkiffAppendHeaderLine(request, header, "Skiff_AppendRequestHeader");
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_AppendRangeRequestHeader(SkiffRequest *request,
                                                                       int64_t start, int64_t size)
{
   SkiffApiScope gate;
   char line[64];
   int n;
   if (size > 0) {
      int64_t last;
      if (SkiffAddOverflow(start, size - 1, &last)) {
         Log("Skiff: %s: Range of %" SKIFF_FMT_I64 " bytes from %" SKIFF_FMT_I64 " overflows.\n",
             "Skiff_AppendRangeRequestHeader", size, start);
         return false;
      }
      n = Str_Snprintf(line, sizeof line, "Range:bytes=%" SKIFF_FMT_I64 "-%" SKIFF_FMT_I64, start,
                       last);
   } else {
      n = Str_Snprintf(line, sizeof line, "Range:bytes=%" SKIFF_FMT_I64 "-", start);
   }
   if (n < 0) {
      Log("Skiff: Formatting Range request header failed. Not expected.\n");
      return false;
   }
   if (request == nullptr ||
       !SkiffAppendHeaderLine(request, line, "Skiff_AppendRangeRequestHeader")) {
      Log("Skiff: AppendRequestHeader failed. Not expected.\n");
      return false;
   }
   return true;
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetRequestNameAndPassword(SkiffRequest *request,
                                                                        SkiffAuthType authType,
                                                                        const char *userName,
                                                                        const char *password)
{
   SkiffApiScope gate;
   if (request == nullptr || authType < 0) {
      return;
   }
   // Digest and NTLM carry the name as it is, and with SKIFF_AUTH_ANY the
   // server picks the scheme: a line break is refused for every scheme.
   // (libcurl quotes '"' and '\\' in a Digest name itself.)
   if (SkiffRefuseLineBreaks(userName, "Skiff_SetRequestNameAndPassword", "a user name") ||
       SkiffRefuseLineBreaks(password, "Skiff_SetRequestNameAndPassword", "a password")) {
      return;
   }
   request->options.authType = authType;
   free(request->options.userName);
   UtilFreeSecret(request->options.password);
   request->options.userName = UtilSafeStrdup0(userName);
   request->options.password = UtilSafeStrdup0(password);
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetUserAgent(SkiffRequest *request,
                                                           const char *userAgent)
{
   SkiffApiScope gate;
   if (request == nullptr) {
      return;
   }
   if (userAgent != nullptr && SkiffHasLineBreak(userAgent)) {
      Log("Skiff: %s: Ignoring a User-Agent that contains CR or LF.\n", "Skiff_SetUserAgent");
      return;
   }
   free(request->options.userAgent);
   request->options.userAgent = UtilSafeStrdup0(userAgent);
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetConnectTimeout(SkiffRequest *request,
                                                                uint32_t seconds)
{
   SkiffApiScope gate;
   if (request != nullptr) {
      request->options.connectTimeout = seconds;
   }
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetFreshConnection(SkiffRequest *request)
{
   SkiffApiScope gate;
   if (request != nullptr) {
      request->options.freshConnection = true;
   }
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_ForbidReuse(SkiffRequest *request)
{
   SkiffApiScope gate;
   if (request != nullptr) {
      request->options.forbidReuse = true;
   }
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetSslCrlFilePath(SkiffRequest *request,
                                                                const char *path)
{
   SkiffApiScope gate;
   if (request == nullptr) {
      return;
   }
   free(request->options.sslCrlFilePath);
   request->options.sslCrlFilePath =
      (path != nullptr && path[0] != '\0') ? UtilSafeStrdup0(path) : nullptr;
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetSslCtxProc(SkiffRequest *request,
                                                            SkiffSslCtxProc proc)
{
   SkiffApiScope gate;
   if (request != nullptr) {
      request->options.sslCtxProc = proc;
   }
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetSslManualVerification(SkiffRequest *request,
                                                                       bool enable)
{
   SkiffApiScope gate;
   if (request != nullptr) {
      request->options.sslManualVerification = enable;
   }
}
