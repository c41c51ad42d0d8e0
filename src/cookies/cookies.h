/*
 * cookies.h - cookie jars and how a transfer uses them.
 */
#ifndef SKIFF_COOKIES_COOKIES_H
#define SKIFF_COOKIES_COOKIES_H

#include <cstddef>
#include <cstdint>

#include <curl/curl.h>

#include "skiff.h"
#include "util/util.h"

struct SkiffCookieJar {
   CURLSH *share;
   char *initialCookie;
   char *cookieFile;
   bool newSession;
   // Requests created with the jar and not yet freed; while there are any,
   // freeing the jar (by the caller, or the default jar by shutdown) only
   // marks it, and the last request to go releases it.
   uint32_t users;
   bool released;
};

// A request begins or ends using the jar (NULL accepted).
void SkiffCookieJarAcquire(SkiffCookieJar *jar);
void SkiffCookieJarRelease(SkiffCookieJar *jar);
// The jar's owner lets it go: freed now, or by its last user.
void SkiffCookieJarDiscard(SkiffCookieJar *jar);
SkiffCookieJar *SkiffCookieJarCreateInMemory(void);
void SkiffApplyCookieOptions(SkiffRequest *request);

#endif /* SKIFF_COOKIES_COOKIES_H */
