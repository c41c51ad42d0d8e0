// Trace mode: libcurl's debug stream, one log line per event, with
// credentials and the cookie values libcurl notes masked and payloads
// reduced to their byte counts.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/gate.h"
#include "transfer/transfer.h"

namespace {

// Header names the caller asked to have masked, in both directions.
std::vector<std::string> &CallerSecrets()
{
   static std::vector<std::string> names;
   return names;
}

bool IsCallerSecret(const char *name, size_t length)
{
   for (const std::string &secret : CallerSecrets()) {
      if (SkiffCaselessEqualN(name, length, secret.c_str())) {
         return true;
      }
   }
   return false;
}

// A header named in a note of libcurl's own, whose direction the note
// does not tell.
bool IsSecretInEitherDirection(const char *name, size_t length)
{
   return SkiffCaselessEqualN(name, length, "Authorization") ||
          SkiffCaselessEqualN(name, length, "Proxy-Authorization") ||
          SkiffCaselessEqualN(name, length, "Cookie") ||
          SkiffCaselessEqualN(name, length, "Set-Cookie") || IsCallerSecret(name, length);
}

bool IsSecretHeader(const char *name, size_t length, curl_infotype type)
{
   if (type == CURLINFO_HEADER_OUT && (SkiffCaselessEqualN(name, length, "Authorization") ||
                                       SkiffCaselessEqualN(name, length, "Proxy-Authorization") ||
                                       SkiffCaselessEqualN(name, length, "Cookie"))) {
      return true;
   }
   if (type == CURLINFO_HEADER_IN && SkiffCaselessEqualN(name, length, "Set-Cookie")) {
      return true;
   }
   return (type == CURLINFO_HEADER_OUT || type == CURLINFO_HEADER_IN) &&
          IsCallerSecret(name, length);
}

// libcurl notes each header of an HTTP/2 request as a text line of its
// own, the header in brackets ("h2h3 [authorization: Basic ...]"; later
// versions write "[HTTP/2] [1] [authorization: ...]"): the span from the
// first "[NAME:" of a secret header to the end of the line, which is the
// value and the closing bracket.  The name is what stands between the
// bracket and the colon, without blanks or brackets.
bool BracketedSecret(const char *line, const char *end, const char **valueStart)
{
   for (const char *open = line;
        (open = static_cast<const char *>(memchr(open, '[', static_cast<size_t>(end - open)))) !=
        nullptr;
        open++) {
      const char *name = open + 1;
      const char *p = name;
      while (p < end && *p != ':' && *p != ' ' && *p != '\t' && *p != '[' && *p != ']') {
         p++;
      }
      if (p < end && *p == ':' && p > name &&
          IsSecretInEitherDirection(name, static_cast<size_t>(p - name))) {
         *valueStart = p + 1;
         return true;
      }
   }
   return false;
}

bool IsTokenEnd(char c)
{
   return c == ' ' || c == '\t' || c == '\'' || c == '"' || c == '<' || c == '>' || c == '\r' ||
          c == '\n';
}

// Appends [line, end) with the password of every user-info part masked:
// in each token (text between blanks and quotes), after its "scheme://"
// if any, the text between the first ':' and the last '@' before a query
// or fragment.  That covers URLs and proxy
// values in any form ("u:p@h:1", "socks5://u:p@h"), also ones libcurl
// could not parse and prints as they came.
void AppendMaskingUserInfo(std::string *out, const char *line, const char *end)
{
   const char *p = line;
   while (p < end) {
      if (IsTokenEnd(*p)) {
         out->push_back(*p++);
         continue;
      }
      const char *tokenEnd = p;
      while (tokenEnd < end && !IsTokenEnd(*tokenEnd)) {
         tokenEnd++;
      }
      const char *start = p;
      const char *scheme = Str_Strnstr(p, "://", static_cast<size_t>(tokenEnd - p));
      if (scheme != nullptr) {
         start = scheme + 3;
      }
      const char *limit = start;
      while (limit < tokenEnd && *limit != '?' && *limit != '#') {
         limit++;
      }
      const char *at = nullptr;
      for (const char *q = limit; q > start; q--) {
         if (q[-1] == '@') {
            at = q - 1;
            break;
         }
      }
      const char *colon =
         at != nullptr
            ? static_cast<const char *>(memchr(start, ':', static_cast<size_t>(at - start)))
            : nullptr;
      if (colon != nullptr && at - colon > 1) {
         out->append(p, static_cast<size_t>(colon + 1 - p));
         out->append(SKIFF_TRACE_MASK);
         out->append(at, static_cast<size_t>(tokenEnd - at));
      } else {
         out->append(p, static_cast<size_t>(tokenEnd - p));
      }
      p = tokenEnd;
   }
}

// libcurl's own note of a cookie it stores ("Added cookie NAME="VALUE"
// for domain ..."): the span of the value, up to the last closing quote of
// the note so that a value cannot hide behind a copy of it.
bool CookieNoteValue(const char *line, const char *end, const char **valueStart,
                     const char **valueEnd)
{
   static const char *const prefixes[] = {"Added cookie ", "Replaced cookie "};
   for (const char *prefix : prefixes) {
      size_t n = strlen(prefix);
      if (static_cast<size_t>(end - line) < n || memcmp(line, prefix, n) != 0) {
         continue;
      }
      const char *open = Str_Strnstr(line + n, "=\"", static_cast<size_t>(end - line) - n);
      *valueStart = open != nullptr ? open + 2 : line + n;
      *valueEnd = end;
      for (const char *p = *valueStart;
           (p = Str_Strnstr(p, "\" for domain ", static_cast<size_t>(end - p))) != nullptr; p++) {
         *valueEnd = p;
      }
      return true;
   }
   return false;
}

} // namespace

bool SkiffIsCallerSecretHeader(const char *name, size_t length)
{
   for (const std::string &secret : CallerSecrets()) {
      if (SkiffCaselessEqualN(name, length, secret.c_str())) {
         return true;
      }
   }
   return false;
}

char *SkiffTraceMaskHeaders(const char *text, curl_infotype type)
{
   std::string out;
   out.reserve(strlen(text) + 16);
   const char *line = text;
   while (*line != '\0') {
      const char *newline = strchr(line, '\n');
      const char *next = newline != nullptr ? newline + 1 : line + strlen(line);
      // The line's own end: CR LF, LF or nothing.
      const char *end = newline != nullptr ? newline : next;
      if (end > line && end[-1] == '\r') {
         end--;
      }
      const char *colon =
         static_cast<const char *>(memchr(line, ':', static_cast<size_t>(end - line)));
      const char *valueStart;
      const char *valueEnd;
      if (colon != nullptr && IsSecretHeader(line, static_cast<size_t>(colon - line), type)) {
         out.append(line, static_cast<size_t>(colon - line) + 1);
         out.append(" " SKIFF_TRACE_MASK);
         out.append(end, static_cast<size_t>(next - end));
      } else if (type == CURLINFO_TEXT && CookieNoteValue(line, end, &valueStart, &valueEnd)) {
         out.append(line, static_cast<size_t>(valueStart - line));
         out.append(SKIFF_TRACE_MASK);
         out.append(valueEnd, static_cast<size_t>(next - valueEnd));
      } else if (type == CURLINFO_TEXT && BracketedSecret(line, end, &valueStart)) {
         out.append(line, static_cast<size_t>(valueStart - line));
         out.append(" " SKIFF_TRACE_MASK);
         if (end[-1] == ']') {
            out.push_back(']');
         }
         out.append(end, static_cast<size_t>(next - end));
      } else {
         AppendMaskingUserInfo(&out, line, end);
         out.append(end, static_cast<size_t>(next - end));
      }
      line = next;
   }
   return UtilSafeStrdup0(out.c_str());
}

void SkiffTraceLog(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char *text = Str_Vasprintf(nullptr, format, args);
   va_end(args);
   if (text == nullptr) {
      return;
   }
   char *masked = SkiffTraceMaskHeaders(text, CURLINFO_TEXT);
   Log("%s", masked);
   free(masked);
   free(text);
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_AddTraceSecretHeader(const char *name)
{
   SkiffApiScope gate;
   if (name == nullptr) {
      CallerSecrets().clear();
      return true;
   }
   if (name[0] == '\0' || strpbrk(name, ": \t\r\n") != nullptr) {
      Log("Skiff: %s: Not a header name.\n", "Skiff_AddTraceSecretHeader");
      return false;
   }
   CallerSecrets().emplace_back(name);
   return true;
}

// The URL with its password masked as libcurl itself reads the URL (it
// also takes "http:/u:p@h" or "u:p@h"); NULL when libcurl finds none.
static char *SkiffTraceMaskUrlPassword(const char *url)
{
   CURLU *handle = curl_url();
   if (handle == nullptr) {
      return nullptr;
   }
   char *password = nullptr;
   char *masked = nullptr;
   if (curl_url_set(handle, CURLUPART_URL, url, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
          CURLUE_OK &&
       curl_url_get(handle, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK && password[0] != '\0' &&
       curl_url_set(handle, CURLUPART_PASSWORD, SKIFF_TRACE_MASK, 0) == CURLUE_OK) {
      char *text = nullptr;
      if (curl_url_get(handle, CURLUPART_URL, &text, 0) == CURLUE_OK) {
         masked = UtilSafeStrdup0(text);
         curl_free(text);
      }
   }
   curl_free(password);
   curl_url_cleanup(handle);
   return masked;
}

char *SkiffTraceMaskUrl(const char *url)
{
   char *byLibcurl = SkiffTraceMaskUrlPassword(url);
   if (byLibcurl != nullptr) {
      return byLibcurl;
   }
   std::string masked(url);
   size_t scheme = masked.find("://");
   size_t start = scheme == std::string::npos ? 0 : scheme + 3;
   size_t authorityEnd = masked.find_first_of("/?#", start);
   if (authorityEnd == std::string::npos) {
      authorityEnd = masked.size();
   }
   size_t at = masked.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
   if (at != std::string::npos && at >= start && at < authorityEnd) {
      size_t colon = masked.find(':', start);
      if (colon != std::string::npos && colon < at) {
         masked.replace(colon + 1, at - colon - 1, SKIFF_TRACE_MASK);
      }
   }
   return UtilSafeStrdup0(masked.c_str());
}

int SkiffDebugCallback(CURL * /*handle*/, curl_infotype type, char *data, size_t size,
                       void *userdata)
{
   static const char *const labels[] = {"TEXT",     "HEADER_IN",   "HEADER_OUT",   "DATA_IN",
                                        "DATA_OUT", "SSL_DATA_IN", "SSL_DATA_OUT", "END"};
   unsigned kind = static_cast<unsigned>(type);
   char *text;
   if (kind <= 2) {
      char *copy = static_cast<char *>(UtilSafeCalloc0(size + 1, 1));
      memcpy(copy, data, size);
      text = SkiffTraceMaskHeaders(copy, type);
      free(copy);
   } else {
      text = Str_SafeAsprintf(nullptr, "%" SKIFF_FMT_SIZE " bytes of data.", size);
   }
   const char *label = kind < sizeof labels / sizeof labels[0] ? labels[kind] : "UNKNOWN";
   Log("Skiff: curl (%s) on request %p: %s\n", label, userdata, text);
   free(text);
   return 0;
}
