// The proxy of a request: from NORVALE_HTTPSPROXY at creation, from the
// caller, and as libcurl options at the start.
#include <cstdlib>
#include <cstring>

#include "core/internal.h"

static void SkiffClearProxyCredentials(SkiffRequest *request)
{
   free(request->proxyUserName);
   UtilFreeSecret(request->proxyPassword);
   request->proxyUserName = nullptr;
   request->proxyPassword = nullptr;
}

static void SkiffSetNoProxy(SkiffRequest *request)
{
   free(request->proxy);
   request->proxy = UtilSafeStrdup0("");
   request->proxyType = SKIFF_PROXY_NONE;
   request->proxyAuthType = SKIFF_AUTH_NONE;
   SkiffClearProxyCredentials(request);
}

static bool SkiffValidProxyType(SkiffProxyType type, const char *caller)
{
   if (type > SKIFF_PROXY_SOCKS5) {
      Log("Skiff: %s: Unknown proxy type %u ignored.\n", caller, type);
      return false;
   }
   return true;
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetProxy(SkiffRequest *request, const char *proxy,
                                                       SkiffProxyType type)
{
   if (request == nullptr || !SkiffValidProxyType(type, "Skiff_SetProxy")) {
      return;
   }
   free(request->proxy);
   request->proxy = UtilSafeStrdup0(type != SKIFF_PROXY_NONE ? proxy : "");
   request->proxyType = type;
   request->proxyAuthType = SKIFF_AUTH_NONE;
   SkiffClearProxyCredentials(request);
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetProxyEx(SkiffRequest *request, const char *proxy,
                                                         SkiffProxyType type,
                                                         SkiffAuthType authType,
                                                         const char *userName,
                                                         const char *password)
{
   if (request == nullptr || !SkiffValidProxyType(type, "Skiff_SetProxyEx")) {
      return;
   }
   free(request->proxy);
   request->proxy = UtilSafeStrdup0(type != SKIFF_PROXY_NONE ? proxy : "");
   request->proxyType = type;
   request->proxyAuthType = authType;
   SkiffClearProxyCredentials(request);
   if (userName != nullptr && password != nullptr) {
      request->proxyUserName = UtilSafeStrdup0(userName);
      request->proxyPassword = UtilSafeStrdup0(password);
   }
}

void SkiffSetProxyFromEnvironment(SkiffRequest *request)
{
   const char *value = Posix_Getenv("NORVALE_HTTPSPROXY");
   if (value == nullptr || value[0] == '\0') {
      SkiffSetNoProxy(request);
      return;
   }
   char *host = nullptr;
   int port = 80;
   bool credentials = false;
   char *user = nullptr;
   char *password = nullptr;

   if (strncmp(value, "http://", 7) == 0) {
      HttpURIInfo info;
      HttpURI_InfoInit(&info, value);
      if (!HttpURI_ParseAndDecodeURL(&info)) {
         HttpURI_InfoRelease(&info);
         SkiffSetNoProxy(request);
         return;
      }
      host = UtilSafeStrdup0(info.host);
      // A URL without a port names the scheme's default, 80.
      port = info.port != nullptr ? Str_Atoi(info.port) : 80;
      if (info.user != nullptr && info.user[0] != '\0') {
         credentials = true;
         user = UtilSafeStrdup0(info.user);
         password = UtilSafeStrdup0(info.password != nullptr ? info.password : "");
      }
      HttpURI_InfoRelease(&info);
   } else {
      host = UtilSafeStrdup0(value);
      char *colon = strrchr(host, ':');
      if (colon != nullptr) {
         *colon = '\0';
         if (colon[1] != '\0') {
            port = Str_Atoi(colon + 1);
         }
      }
   }

   if (host == nullptr) {
      SkiffSetNoProxy(request);
      free(user);
      UtilFreeSecret(password);
      return;
   }
   char *proxy = Str_Asprintf(nullptr, strchr(host, ':') != nullptr ? "[%s]:%d" : "%s:%d", host,
                              port);
   free(request->proxy);
   request->proxy = UtilSafeStrdup0(proxy);
   request->proxyType = SKIFF_PROXY_HTTP;
   request->proxyAuthType = credentials ? SKIFF_AUTH_BASIC : SKIFF_AUTH_NONE;
   SkiffClearProxyCredentials(request);
   if (user != nullptr && password != nullptr) {
      request->proxyUserName = UtilSafeStrdup0(user);
      request->proxyPassword = UtilSafeStrdup0(password);
   }
   free(proxy);
   free(host);
   free(user);
   UtilFreeSecret(password);
}

void SkiffApplyProxyOptions(SkiffRequest *request)
{
   CURL *easy = request->curlHandle;
   switch (request->proxyType) {
   case SKIFF_PROXY_HTTP:
      curl_easy_setopt(easy, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
      if (!(request->requestFlags & SKIFF_REQUEST_PROXY_TUNNEL)) {
         curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
         curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
      }
      break;
   case SKIFF_PROXY_SOCKS4:
      curl_easy_setopt(easy, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS4));
      break;
   case SKIFF_PROXY_SOCKS5:
      curl_easy_setopt(easy, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS5));
      break;
   default:
      break;
   }
   if (request->proxy != nullptr) {
      curl_easy_setopt(easy, CURLOPT_PROXY, request->proxy);
   }
   if (request->proxyAuthType != SKIFF_AUTH_NONE && request->proxyUserName != nullptr &&
       request->proxyPassword != nullptr) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, request->proxyUserName);
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, request->proxyPassword);
      curl_easy_setopt(easy, CURLOPT_PROXYAUTH, SkiffAuthTypeToCurl(request->proxyAuthType));
   }
}
