// Per-request options: each call only records a value, which the start of
// the transfer turns into libcurl options.
#include <cstdlib>
#include <cstring>

#include "core/internal.h"

// Outside input must not be able to add header lines of its own.
static bool SkiffHasLineBreak(const char *text)
{
   return strpbrk(text, "\r\n") != nullptr;
}

static bool SkiffAppendHeaderLine(SkiffRequest *request, const char *header, const char *caller)
{
   if (SkiffHasLineBreak(header)) {
      Log("Skiff: %s: Refusing a header line that contains CR or LF.\n", caller);
      return false;
   }
   struct curl_slist *list = curl_slist_append(request->requestHeaders, header);
   if (list == nullptr) {
      Log("Skiff: AppendRequestHeader failed to append to the request header. Insufficient memory.\n");
      return false;
   }
   request->requestHeaders = list;
   return true;
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_AppendRequestHeader(SkiffRequest *request,
                                                                  const char *header)
{
   if (header == nullptr || request == nullptr) {
      return false;
   }
   return SkiffAppendHeaderLine(request, header, "Skiff_AppendRequestHeader");
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_AppendRangeRequestHeader(SkiffRequest *request,
                                                                       int64_t start,
                                                                       int64_t size)
{
   char line[64];
   int n;
   if (size > 0) {
      int64_t last;
      if (__builtin_add_overflow(start, size - 1, &last)) {
         Log("Skiff: %s: Range of %" SKIFF_FMT_I64 " bytes from %" SKIFF_FMT_I64
             " overflows.\n",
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
   if (request == nullptr || authType < 0) {
      return;
   }
   request->authType = authType;
   free(request->userName);
   UtilFreeSecret(request->password);
   request->userName = UtilSafeStrdup0(userName);
   request->password = UtilSafeStrdup0(password);
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetUserAgent(SkiffRequest *request,
                                                           const char *userAgent)
{
   if (request == nullptr) {
      return;
   }
   if (userAgent != nullptr && SkiffHasLineBreak(userAgent)) {
      Log("Skiff: %s: Ignoring a User-Agent that contains CR or LF.\n", "Skiff_SetUserAgent");
      return;
   }
   free(request->userAgent);
   request->userAgent = UtilSafeStrdup0(userAgent);
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetConnectTimeout(SkiffRequest *request,
                                                                uint32_t seconds)
{
   if (request != nullptr) {
      request->connectTimeout = seconds;
   }
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetFreshConnection(SkiffRequest *request)
{
   if (request != nullptr) {
      request->freshConnection = true;
   }
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_ForbidReuse(SkiffRequest *request)
{
   if (request != nullptr) {
      request->forbidReuse = true;
   }
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetSslCrlFilePath(SkiffRequest *request,
                                                                const char *path)
{
   if (request == nullptr) {
      return;
   }
   free(request->sslCrlFilePath);
   request->sslCrlFilePath = (path != nullptr && path[0] != '\0') ? UtilSafeStrdup0(path) : nullptr;
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetSslCtxProc(SkiffRequest *request,
                                                            SkiffSslCtxProc proc)
{
   if (request != nullptr) {
      request->sslCtxProc = proc;
   }
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetSslManualVerification(SkiffRequest *request,
                                                                       bool enable)
{
   if (request != nullptr) {
      request->sslManualVerification = enable;
   }
}
