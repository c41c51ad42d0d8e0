/*
 * url.h - URL parsing on libcurl's URL API.  The parse fills in the
 * decoded user name, password, host (IPv6 without brackets) and port
 * text, each NULL when absent.
 */
#ifndef SKIFF_UTIL_URL_H
#define SKIFF_UTIL_URL_H

struct HttpURIInfo {
   const char *url;
   char *user;
   char *password;
   char *host;
   char *port;
};
void HttpURI_InfoInit(HttpURIInfo *info, const char *url);
bool HttpURI_ParseAndDecodeURL(HttpURIInfo *info);
void HttpURI_InfoRelease(HttpURIInfo *info);

#endif /* SKIFF_UTIL_URL_H */
