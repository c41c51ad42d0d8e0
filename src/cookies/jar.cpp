// Cookie jars: in memory on a libcurl share handle, or backed by a file.
#include <cstdlib>
#include <cstring>

#include "core/internal.h"

SkiffCookieJar *SkiffCookieJarCreateInMemory(void)
{
   CURLSH *share = curl_share_init();
   if (share == nullptr) {
      Warning("Skiff: curl_share_init failed.\n");
      return nullptr;
   }
   SkiffCookieJar *jar = static_cast<SkiffCookieJar *>(UtilSafeMalloc0(sizeof(SkiffCookieJar)));
   jar->share = share;
   curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
   jar->initialCookie = nullptr;
   jar->cookieFile = nullptr;
   jar->newSession = false;
   return jar;
}

void SkiffCookieJarFree(SkiffCookieJar *jar)
{
   if (jar->share != nullptr) {
      curl_share_setopt(jar->share, CURLSHOPT_UNSHARE, CURL_LOCK_DATA_COOKIE);
      curl_share_cleanup(jar->share);
   }
   free(jar->initialCookie);
   free(jar->cookieFile);
   free(jar);
}

extern "C" SKIFF_EXTERN SkiffCookieJar *SKIFF_CALL Skiff_CreateCookieJar(void)
{
   return SkiffCookieJarCreateInMemory();
}

extern "C" SKIFF_EXTERN SkiffCookieJar *SKIFF_CALL Skiff_CreateCookieFile(const char *path)
{
   if (path == nullptr) {
      Log("Skiff: %s: A cookie file needs a path.\n", "Skiff_CreateCookieFile");
      return nullptr;
   }
   SkiffCookieJar *jar = static_cast<SkiffCookieJar *>(UtilSafeMalloc0(sizeof(SkiffCookieJar)));
   jar->share = nullptr;
   jar->initialCookie = nullptr;
   jar->cookieFile = UtilSafeStrdup0(path);
   jar->newSession = false;
   return jar;
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_FreeCookieJar(SkiffCookieJar *jar)
{
   if (jar == nullptr || jar == SKIFF_DEFAULT_COOKIE_JAR) {
      return;
   }
   if (jar == defaultCookieJar) {
      // The default jar belongs to the library and goes at shutdown.
      Log("Skiff: %s: The default cookie jar is freed by Skiff_Shutdown.\n",
          "Skiff_FreeCookieJar");
      return;
   }
   SkiffCookieJarFree(jar);
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_NewCookieSession(SkiffCookieJar *jar)
{
   if (jar == SKIFF_DEFAULT_COOKIE_JAR) {
      jar = defaultCookieJar;
   }
   if (jar != nullptr) {
      jar->newSession = true;
   }
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetInitialCookie(SkiffCookieJar *jar,
                                                               const char *cookie)
{
   if (jar == SKIFF_DEFAULT_COOKIE_JAR) {
      jar = defaultCookieJar;
   }
   if (jar == nullptr) {
      return;
   }
   if (cookie != nullptr && strpbrk(cookie, "\r\n") != nullptr) {
      Log("Skiff: %s: Ignoring a cookie that contains CR or LF.\n", "Skiff_SetInitialCookie");
      return;
   }
   free(jar->initialCookie);
   jar->initialCookie = UtilSafeStrdup0(cookie);
}

void SkiffApplyCookieOptions(SkiffRequest *request)
{
   CURL *easy = request->curlHandle;
   SkiffCookieJar *jar = request->cookieJar;
   if (jar == nullptr) {
      curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
      return;
   }
   if (jar->newSession) {
      curl_easy_setopt(easy, CURLOPT_COOKIESESSION, 1L);
      jar->newSession = false;
   }
   if (jar->share != nullptr) {
      curl_easy_setopt(easy, CURLOPT_SHARE, jar->share);
      curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
   } else {
      // libcurl writes the cookies back with the file's own access rights:
      // a file we cause to exist is readable by its owner only.
      SkiffOsCreatePrivateFile(jar->cookieFile);
      curl_easy_setopt(easy, CURLOPT_COOKIEFILE, jar->cookieFile);
      curl_easy_setopt(easy, CURLOPT_COOKIEJAR, jar->cookieFile);
   }
   if (jar->initialCookie != nullptr) {
      curl_easy_setopt(easy, CURLOPT_COOKIELIST, jar->initialCookie);
      free(jar->initialCookie);
      jar->initialCookie = nullptr;
   }
}
