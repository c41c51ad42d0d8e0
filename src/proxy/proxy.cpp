// The proxy of a request: from NORVALE_HTTPSPROXY at creation, from the
// caller, and as libcurl options at the start.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "proxy/proxy.h"
#include "core/gate.h"
#include "platform/os.h"
#include "request/request.h"

// Called whenever the proxy changes, so credentials meant for one proxy never reach the next. The
// pointers are cleared because later setters come through here and free them again.
static void SkiffClearProxyCredentials(SkiffRequest *request)
{
   free(request->options.proxyUserName);
   UtilFreeSecret(request->options.proxyPassword);
   request->options.proxyUserName = nullptr;
   request->options.proxyPassword = nullptr;
}

static void SkiffSetNoProxy(SkiffRequest *request)
{
   free(request->options.proxy);
   // A heap copy even here, because every setter frees the old text before it stores a new one.
   request->options.proxy = UtilSafeStrdup0("");
   request->options.proxyType = SKIFF_PROXY_NONE;
   request->options.proxyAuthType = SKIFF_AUTH_NONE;
   request->options.proxyRefused = false;
   SkiffClearProxyCredentials(request);
}

// A proxy that cannot be used: the request fails at its start rather than
// going out directly.
static void SkiffSetRefusedProxy(SkiffRequest *request)
{
   SkiffSetNoProxy(request);
   // Has to follow SkiffSetNoProxy, which clears this flag. The flag is the only thing that tells
   // a refused proxy from no proxy.
   request->options.proxyRefused = true;
}

static bool SkiffValidProxyType(SkiffProxyType type, const char *caller)
{
   // Relies on SKIFF_PROXY_SOCKS5 being the highest valid type; one added above it would be
   // ignored until this test changes.
   if (type > SKIFF_PROXY_SOCKS5) {
      Log("Skiff: %s: Unknown proxy type %u ignored.\n", caller, type);
      return false;
   }
   return true;
}

static bool SkiffHasControl(const char *text, size_t length)
{
   for (size_t i = 0; i < length; i++) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c == 0x7f) {
         return true;
      }
   }
   return false;
}

// True when the user name or password of a proxy URL ("scheme://" may be
// left out, as libcurl allows), once percent-decoded, holds a control
// character, a NUL included: libcurl decodes them before it uses them, and
// would send them to the proxy or cut them short.  A value that does not
// parse is left to libcurl, which fails such a request.
static bool SkiffProxyUrlCredentialsHaveControls(const char *value)
{
   if (strchr(value, '@') == nullptr || strchr(value, '%') == nullptr) {
      return false; // nothing decodes to anything but itself
   }
   CURLU *handle = curl_url();
   if (handle == nullptr) {
      return true; // out of memory: refused rather than unchecked
   }
   bool found = false;
   if (curl_url_set(handle, CURLUPART_URL, value, CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) ==
       CURLUE_OK) {
      for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
         char *raw = nullptr;
         if (curl_url_get(handle, part, &raw, 0) != CURLUE_OK || raw == nullptr) {
            continue;
         }
         int length = 0;
         char *decoded = curl_easy_unescape(nullptr, raw, 0, &length);
         found =
            found || decoded == nullptr || SkiffHasControl(decoded, static_cast<size_t>(length));
         if (decoded != nullptr) {
            memset(decoded, 0, static_cast<size_t>(length));
         }
         curl_free(decoded);
         memset(raw, 0, strlen(raw));
         curl_free(raw);
      }
   }
   curl_url_cleanup(handle);
   return found;
}

static void SkiffSetProxyCommon(SkiffRequest *request, const char *proxy, SkiffProxyType type,
                                SkiffAuthType authType, const char *userName, const char *password,
                                const char *caller)
{
   if (request == nullptr || !SkiffValidProxyType(type, caller)) {
      return;
   }
   // NULL means no proxy: never libcurl's own proxy environment variables.
   if (type == SKIFF_PROXY_NONE || proxy == nullptr) {
      SkiffSetNoProxy(request);
      return;
   }
   if (SkiffRefuseLineBreaks(proxy, caller, "a proxy") ||
       SkiffRefuseLineBreaks(userName, caller, "a proxy user name") ||
       SkiffRefuseLineBreaks(password, caller, "a proxy password")) {
      SkiffSetRefusedProxy(request);
      return;
   }
   if (SkiffProxyUrlCredentialsHaveControls(proxy)) {
      Log("Skiff: %s: Refusing a proxy whose user name or password contains a control "
          "character.\n",
          caller);
      SkiffSetRefusedProxy(request);
      return;
   }
   free(request->options.proxy);
   request->options.proxy = UtilSafeStrdup0(proxy);
   request->options.proxyType = type;
   request->options.proxyAuthType = authType;
   request->options.proxyRefused = false;
   SkiffClearProxyCredentials(request);
   if (userName != nullptr && password != nullptr) {
      request->options.proxyUserName = UtilSafeStrdup0(userName);
      request->options.proxyPassword = UtilSafeStrdup0(password);
   }
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetProxy(SkiffRequest *request, const char *proxy,
                                                       SkiffProxyType type)
{
   SkiffApiScope gate;
   SkiffSetProxyCommon(request, proxy, type, SKIFF_AUTH_NONE, nullptr, nullptr, "Skiff_SetProxy");
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetProxyEx(SkiffRequest *request, const char *proxy,
                                                         SkiffProxyType type,
                                                         SkiffAuthType authType,
                                                         const char *userName, const char *password)
{
   SkiffApiScope gate;
   SkiffSetProxyCommon(request, proxy, type, authType, userName, password, "Skiff_SetProxyEx");
}

namespace {

// What a NORVALE_HTTPSPROXY value names.
struct ProxyValue {
   std::string scheme; // "" for the bare and the "http://" forms
   std::string host;   // without the brackets of an IPv6 literal
   int port = 80;
   // Set only for a user name that is not empty; a password alone does not count.
   bool credentials = false;
   std::string user;
   std::string password;
   ~ProxyValue() { std::fill(password.begin(), password.end(), '\0'); }
};

// A port of 1 to 65535 digits' worth; empty text keeps the default.
bool ReadPort(const char *text, int *port)
{
   if (text == nullptr || text[0] == '\0') {
      return true;
   }
   long value = 0;
   for (const char *p = text; *p != '\0'; p++) {
      // The range test comes before the multiplication, so value stays at or below 655359 however
      // long the text is. "70000" passes the loop and fails the test after it, "700000" fails here
      // at its last digit.
      if (*p < '0' || *p > '9' || value > 65535) {
         return false;
      }
      value = value * 10 + (*p - '0');
   }
   if (value < 1 || value > 65535) {
      return false;
   }
   *port = static_cast<int>(value);
   return true;
}

// "http://[user[:password]@]host[:port][/]" through the base library's URL
// parse.
bool ParseHttpUrl(const char *value, ProxyValue *out)
{
   HttpURIInfo info;
   HttpURI_InfoInit(&info, value);
   // The order matters: host and port are looked at only after a successful parse. A URL without a
   // port has a null one, which ReadPort accepts and leaves at 80.
   bool ok = HttpURI_ParseAndDecodeURL(&info) && info.host != nullptr && info.host[0] != '\0' &&
             ReadPort(info.port, &out->port);
   if (ok) {
      out->host = info.host;
      if (info.user != nullptr && info.user[0] != '\0') {
         out->credentials = true;
         out->user = info.user;
         out->password = info.password != nullptr ? info.password : "";
      }
   }
   // Needed on failure too, since the parse may have succeeded and only the host or port been
   // refused. The strings in out are copies and outlive it.
   HttpURI_InfoRelease(&info);
   return ok;
}

// "scheme://[user[:password]@]host[:port]" for the schemes libcurl takes
// in a proxy string; their default ports are libcurl's.
bool ParseSchemeUrl(const char *value, ProxyValue *out)
{
   static const char *const schemes[] = {"https", "socks4", "socks4a", "socks5", "socks5h"};
   // Cannot be null here: SkiffParseProxyValue calls this only after it has found "://" in the
   // value.
   const char *separator = strstr(value, "://");
   std::string scheme(value, static_cast<size_t>(separator - value));
   for (char &c : scheme) {
      c = SkiffAsciiLower(c);
   }
   // The list holds lower-case names, hence the conversion above. "http" is missing because that
   // form goes to ParseHttpUrl.
   if (std::find(std::begin(schemes), std::end(schemes), scheme) == std::end(schemes)) {
      return false;
   }
   CURLU *handle = curl_url();
   if (handle == nullptr) {
      return false;
   }
   // The flag is needed because the SOCKS names are not transfer schemes, and libcurl's URL parser
   // would refuse them.
   bool ok = curl_url_set(handle, CURLUPART_URL, value, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
   // All parts start as null, so the one cleanup at the end fits whichever step failed.
   char *host = nullptr;
   char *port = nullptr;
   char *user = nullptr;
   char *password = nullptr;
   char *path = nullptr;
   ok = ok && curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0';
   // Only a bare authority (or "/") names a proxy.
   if (ok && curl_url_get(handle, CURLUPART_PATH, &path, 0) == CURLUE_OK) {
      ok = path[0] == '\0' || strcmp(path, "/") == 0;
   }
   // Set before the port is read, so the default stands when the URL has none: 443 for https, 1080
   // for the SOCKS schemes.
   out->port = scheme == "https" ? 443 : 1080;
   if (ok && curl_url_get(handle, CURLUPART_PORT, &port, 0) == CURLUE_OK) {
      ok = ReadPort(port, &out->port);
   }
   // A missing user is no error: ok is left alone and the proxy is used without credentials.
   if (ok && curl_url_get(handle, CURLUPART_USER, &user, CURLU_URLDECODE) == CURLUE_OK &&
       user[0] != '\0') {
      out->credentials = true;
      out->user = user;
      if (curl_url_get(handle, CURLUPART_PASSWORD, &password, CURLU_URLDECODE) == CURLUE_OK) {
         out->password = password;
         memset(password, 0, strlen(password));
      }
   }
   if (ok) {
      out->scheme = scheme;
      out->host = host;
      // The host is stored bare, "[::1]" as "::1"; SkiffSetParsedProxy puts the brackets back.
      if (!out->host.empty() && out->host.front() == '[' && out->host.back() == ']') {
         out->host = out->host.substr(1, out->host.size() - 2);
      }
   }
   curl_free(host);
   curl_free(port);
   curl_free(user);
   curl_free(password);
   curl_free(path);
   curl_url_cleanup(handle);
   return ok;
}

// "[user[:password]@]host[:port]": the last '@' ends the credentials and
// the last ':' after it begins the port.
bool ParseBare(const char *value, ProxyValue *out)
{
   std::string text(value);
   // Taking the last '@' lets a password contain one: "user:p@ss@proxy:3128" splits into
   // "user:p@ss" and "proxy:3128".
   size_t at = text.rfind('@');
   if (at != std::string::npos) {
      std::string userinfo = text.substr(0, at);
      text.erase(0, at + 1);
      // The first colon ends the user name, so a password may hold more of them. Nothing is
      // percent-decoded in this form.
      size_t colon = userinfo.find(':');
      out->user = userinfo.substr(0, colon);
      out->password = colon != std::string::npos ? userinfo.substr(colon + 1) : "";
      std::fill(userinfo.begin(), userinfo.end(), '\0');
      out->credentials = !out->user.empty();
   }
   size_t colon = text.rfind(':');
   if (colon != std::string::npos) {
      // A colon with nothing behind it, as in "proxy:", is accepted and keeps port 80.
      if (!ReadPort(text.c_str() + colon + 1, &out->port)) {
         return false;
      }
      text.erase(colon);
   }
   // The port is already cut off here, so "[::1]:8080" arrives as "[::1]". Without brackets
   // "fe80::1" has lost its last group as port 1, and the colon left in "fe80:" gives it away.
   if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
      text = text.substr(1, text.size() - 2);
   } else if (text.find(':') != std::string::npos) {
      return false; // an IPv6 address needs its brackets here
   }
   out->host = text;
   // The host is later pasted into a proxy string unescaped, so characters that would change its
   // structure are refused; "proxy/" fails here.
   return !out->host.empty() && out->host.find_first_of("/[]@ \t") == std::string::npos;
}

} // namespace

// Parses a NORVALE_HTTPSPROXY value in any of its forms; false when it
// cannot be used: a line break anywhere, or a control character in the
// credentials, raw or (in the URL forms, which are decoded) once decoded.
static bool SkiffParseProxyValue(const char *value, ProxyValue *parsed)
{
   bool ok;
   if (strpbrk(value, "\r\n") != nullptr) {
      ok = false;
   } else if (strncmp(value, "http://", 7) == 0) {
      ok = ParseHttpUrl(value, parsed) && !SkiffProxyUrlCredentialsHaveControls(value);
   } else if (strstr(value, "://") != nullptr) {
      ok = ParseSchemeUrl(value, parsed) && !SkiffProxyUrlCredentialsHaveControls(value);
   } else {
      ok = ParseBare(value, parsed);
   }
   return ok && !SkiffHasControl(parsed->user.data(), parsed->user.size()) &&
          !SkiffHasControl(parsed->password.data(), parsed->password.size());
}

// The request's proxy settings from a parsed value.
static void SkiffSetParsedProxy(SkiffRequest *request, const ProxyValue &parsed)
{
   const bool ipv6 = parsed.host.find(':') != std::string::npos;
   std::string proxy = parsed.scheme.empty() ? std::string() : parsed.scheme + "://";
   proxy += ipv6 ? "[" + parsed.host + "]" : parsed.host;
   proxy += ":" + std::to_string(parsed.port);

   // Resets the credentials, the auth type and the refused flag, so only what the value names is
   // set below.
   SkiffSetNoProxy(request);
   free(request->options.proxy);
   request->options.proxy = UtilSafeStrdup0(proxy.c_str());
   // The scheme in the string decides for libcurl; the type follows it.
   request->options.proxyType = parsed.scheme.compare(0, 6, "socks5") == 0   ? SKIFF_PROXY_SOCKS5
                                : parsed.scheme.compare(0, 6, "socks4") == 0 ? SKIFF_PROXY_SOCKS4
                                                                             : SKIFF_PROXY_HTTP;
   if (parsed.credentials) {
      // The value has no place to name an auth type. Without one SkiffApplyProxyOptions would
      // leave the credentials out.
      request->options.proxyAuthType = SKIFF_AUTH_BASIC;
      request->options.proxyUserName = UtilSafeStrdup0(parsed.user.c_str());
      request->options.proxyPassword = UtilSafeStrdup0(parsed.password.c_str());
   }
}

void SkiffSetProxyFromEnvironment(SkiffRequest *request)
{
   const char *value = SkiffOsGetEnv("NORVALE_HTTPSPROXY");
   if (value == nullptr || value[0] == '\0') {
      SkiffSetNoProxy(request);
      return;
   }
   try {
      ProxyValue parsed;
      if (!SkiffParseProxyValue(value, &parsed)) {
         // The value itself may hold a password: it is not shown.
         Log("Skiff: NORVALE_HTTPSPROXY cannot be parsed; requests fail rather than go "
             "direct.\n");
         SkiffSetRefusedProxy(request);
         return;
      }
      SkiffSetParsedProxy(request, parsed);
   } catch (const std::bad_alloc &) {
      Log("Skiff: Out of memory parsing NORVALE_HTTPSPROXY; requests fail rather than go "
          "direct.\n");
      SkiffSetRefusedProxy(request);
   }
}

void SkiffApplyProxyOptions(SkiffRequest *request)
{
   CURL *easy = request->transfer.curlHandle;
   switch (request->options.proxyType) {
   case SKIFF_PROXY_HTTP:
      curl_easy_setopt(easy, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
      if (!(request->options.requestFlags & SKIFF_REQUEST_PROXY_TUNNEL)) {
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
   // Always set: without it libcurl would take its own proxy environment
   // variables.
   curl_easy_setopt(easy, CURLOPT_PROXY,
                    request->options.proxy != nullptr ? request->options.proxy : "");
   // Nor do no_proxy and NO_PROXY send a request direct that has a proxy:
   // an empty list means "every host through the proxy".
   curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
   if (request->options.proxyAuthType != SKIFF_AUTH_NONE &&
       request->options.proxyUserName != nullptr && request->options.proxyPassword != nullptr) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, request->options.proxyUserName);
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, request->options.proxyPassword);
      curl_easy_setopt(easy, CURLOPT_PROXYAUTH,
                       SkiffAuthTypeToCurl(request->options.proxyAuthType));
   }
}
