// Trace mode: libcurl's debug stream, one log line per event, with
// credentials masked and payloads reduced to their byte counts.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/internal.h"

namespace {

bool NameIs(const char *name, size_t length, const char *wanted)
{
   if (strlen(wanted) != length) {
      return false;
   }
   for (size_t i = 0; i < length; i++) {
      char a = name[i];
      char b = wanted[i];
      if (a >= 'A' && a <= 'Z') {
         a = static_cast<char>(a - 'A' + 'a');
      }
      if (b >= 'A' && b <= 'Z') {
         b = static_cast<char>(b - 'A' + 'a');
      }
      if (a != b) {
         return false;
      }
   }
   return true;
}

bool IsSecretHeader(const char *name, size_t length, curl_infotype type)
{
   if (type == CURLINFO_HEADER_OUT) {
      return NameIs(name, length, "Authorization") ||
             NameIs(name, length, "Proxy-Authorization") || NameIs(name, length, "Cookie");
   }
   if (type == CURLINFO_HEADER_IN) {
      return NameIs(name, length, "Set-Cookie");
   }
   return false;
}

} // namespace

char *SkiffTraceMaskHeaders(const char *text, curl_infotype type)
{
   size_t total = strlen(text);
   size_t lines = 1;
   for (const char *p = text; *p != '\0'; p++) {
      lines += *p == '\n';
   }
   // Each masked line grows by at most the mask and its space.
   char *out = static_cast<char *>(UtilSafeMalloc0(total + 1 + lines * (strlen(SKIFF_TRACE_MASK) + 1)));
   size_t o = 0;
   const char *line = text;
   while (*line != '\0') {
      const char *newline = strchr(line, '\n');
      const char *next = newline != nullptr ? newline + 1 : line + strlen(line);
      // The line's own end: CR LF, LF or nothing.
      const char *end = newline != nullptr ? newline : next;
      if (end > line && end[-1] == '\r') {
         end--;
      }
      const char *colon = static_cast<const char *>(memchr(line, ':', static_cast<size_t>(end - line)));
      if (colon != nullptr && IsSecretHeader(line, static_cast<size_t>(colon - line), type)) {
         size_t keep = static_cast<size_t>(colon - line) + 1;
         memcpy(out + o, line, keep);
         o += keep;
         out[o++] = ' ';
         memcpy(out + o, SKIFF_TRACE_MASK, strlen(SKIFF_TRACE_MASK));
         o += strlen(SKIFF_TRACE_MASK);
         size_t tail = static_cast<size_t>(next - end);
         memcpy(out + o, end, tail);
         o += tail;
      } else {
         size_t all = static_cast<size_t>(next - line);
         memcpy(out + o, line, all);
         o += all;
      }
      line = next;
   }
   out[o] = '\0';
   return out;
}

char *SkiffTraceMaskUrl(const char *url)
{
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
   static const char *const labels[] = {"TEXT",    "HEADER_IN",   "HEADER_OUT",
                                        "DATA_IN", "DATA_OUT",    "SSL_DATA_IN",
                                        "SSL_DATA_OUT", "END"};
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
