// Cookie jars: in memory on a libcurl share handle, or backed by a file.
#include <cstdlib>
#include <cstring>

#include "core/gate.h"
#include "cookies/cookies.h"
#include "request/request.h"

SkiffCookieJar *SkiffCookieJarCreateInMemory(void)
{
   CURLSH *share = curl_share_init();
   if (share == nullptr) {
      Warning("Skiff: curl_share_init failed.\n");
      return nullptr;
   }
   CURLSHcode rc = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
   if (rc != CURLSHE_OK) {
      // A share that does not hold the cookies would leave each request
      // with its own.
      Warning("Skiff: curl_share_setopt failed: %s.\n", curl_share_strerror(rc));
      curl_share_cleanup(share);
      return nullptr;
   }
   SkiffCookieJar *jar = static_cast<SkiffCookieJar *>(UtilSafeMalloc0(sizeof(SkiffCookieJar)));
   jar->share = share;
   jar->initialCookie = nullptr;
   jar->cookieFile = nullptr;
   jar->newSession = false;
   jar->users = 0;
   jar->released = false;
   return jar;
}

static void SkiffCookieJarFree(SkiffCookieJar *jar)
{
   if (jar->share != nullptr) {
      // Every user has detached by now (see SkiffCookieJarRelease); a share
      // still in use is left to leak rather than freed under a handle.
      CURLSHcode rc = curl_share_setopt(jar->share, CURLSHOPT_UNSHARE, CURL_LOCK_DATA_COOKIE);
      if (rc != CURLSHE_OK) {
         Warning("Skiff: curl_share_setopt failed: %s.\n", curl_share_strerror(rc));
      }
      if (curl_share_cleanup(jar->share) != CURLSHE_OK) {
         Warning("Skiff: A cookie jar's share is still in use; it is not freed.\n");
      }
   }
   free(jar->initialCookie);
   free(jar->cookieFile);
   free(jar);
}

void SkiffCookieJarAcquire(SkiffCookieJar *jar)
{
   if (jar != nullptr) {
      jar->users++;
   }
}

void SkiffCookieJarRelease(SkiffCookieJar *jar)
{
   if (jar == nullptr) {
      return;
   }
   jar->users--;
   if (jar->users == 0 && jar->released) {
      SkiffCookieJarFree(jar);
   }
}

void SkiffCookieJarDiscard(SkiffCookieJar *jar)
{
   if (jar->users > 0) {
      jar->released = true;
   } else {
      SkiffCookieJarFree(jar);
   }
}

extern "C" SKIFF_EXTERN SkiffCookieJar *SKIFF_CALL Skiff_CreateCookieJar(void)
{
   SkiffApiScope gate;
   return SkiffCookieJarCreateInMemory();
}

extern "C" SKIFF_EXTERN SkiffCookieJar *SKIFF_CALL Skiff_CreateCookieFile(const char *path)
{
   SkiffApiScope gate;
   if (path == nullptr) {
      Log("Skiff: %s: A cookie file needs a path.\n", "Skiff_CreateCookieFile");
      return nullptr;
   }
   SkiffCookieJar *jar = static_cast<SkiffCookieJar *>(UtilSafeMalloc0(sizeof(SkiffCookieJar)));
   jar->share = nullptr;
   jar->initialCookie = nullptr;
   jar->cookieFile = UtilSafeStrdup0(path);
   jar->newSession = false;
   jar->users = 0;
   jar->released = false;
   return jar;
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_FreeCookieJar(SkiffCookieJar *jar)
{
   SkiffApiScope gate;
   if (jar == nullptr || jar == SKIFF_DEFAULT_COOKIE_JAR) {
      return;
   }
   if (jar == defaultCookieJar) {
      // The default jar belongs to the library and goes at shutdown.
      Log("Skiff: %s: The default cookie jar is freed by Skiff_Shutdown.\n", "Skiff_FreeCookieJar");
      return;
   }
   if (jar->released) {
      Log("Skiff: %s: The cookie jar was freed already.\n", "Skiff_FreeCookieJar");
      return;
   }
   // Requests still using the jar keep it until the last is freed.
   SkiffCookieJarDiscard(jar);
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_NewCookieSession(SkiffCookieJar *jar)
{
   SkiffApiScope gate;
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
   SkiffApiScope gate;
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
   CURL *easy = request->transfer.curlHandle;
   SkiffCookieJar *jar = request->options.cookieJar;
   if (jar == nullptr) {
      curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
      return;
   }
   if (jar->newSession) {
      // Keeps the session cookies of the file out when it is read.
      curl_easy_setopt(easy, CURLOPT_COOKIESESSION, 1L);
   }
   if (jar->share != nullptr) {
      curl_easy_setopt(easy, CURLOPT_SHARE, jar->share);
      curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
      if (jar->newSession) {
         // The shared store holds the cookies of earlier transfers, which
         // CURLOPT_COOKIESESSION leaves alone: drop its session cookies.
         curl_easy_setopt(easy, CURLOPT_COOKIELIST, "SESS");
      }
   } else {
      // The start made sure the file is a private one (SkiffStartRequest);
      // libcurl writes the cookies back with the file's own access rights.
      curl_easy_setopt(easy, CURLOPT_COOKIEFILE, jar->cookieFile);
      curl_easy_setopt(easy, CURLOPT_COOKIEJAR, jar->cookieFile);
   }
   jar->newSession = false;
   if (jar->initialCookie != nullptr) {
      curl_easy_setopt(easy, CURLOPT_COOKIELIST, jar->initialCookie);
      free(jar->initialCookie);
      jar->initialCookie = nullptr;
   }
}
