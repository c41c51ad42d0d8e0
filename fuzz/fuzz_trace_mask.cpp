// The masking of trace output.  For header text: line for line the same
// text, except that each secret header of the direction (Authorization,
// Proxy-Authorization and Cookie going out, Set-Cookie coming in) keeps
// only its name and the mask, libcurl's notes of the cookies it stores
// lose their values, and its notes of HTTP/2 request headers
// ("h2h3 [name: value]") lose everything after a secret name of either
// direction but a closing bracket; nothing of a secret survives.  For URLs: a
// password that libcurl's own parser finds in the input (read as libcurl
// reads a request URL, guessing a missing scheme) is gone from the output,
// which names the same host and stays within a small bound.
//
// Input: byte 0 picks the mode (URL or a curl_infotype); the rest is text.
#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/internal.h"
#include "fuzz_common.h"

namespace {

std::string Lower(std::string s)
{
   for (char &c : s) {
      if (c >= 'A' && c <= 'Z') {
         c = static_cast<char>(c - 'A' + 'a');
      }
   }
   return s;
}

bool IsSecret(const std::string &name, curl_infotype type)
{
   std::string n = Lower(name);
   if (type == CURLINFO_HEADER_OUT) {
      return n == "authorization" || n == "proxy-authorization" || n == "cookie";
   }
   if (type == CURLINFO_HEADER_IN) {
      return n == "set-cookie";
   }
   return false;
}

// Where a note's first bracketed secret header name ends (its colon), or
// npos: a '[', then a name without blanks, brackets or colons, then ':'.
size_t BracketedSecretColon(const std::string &body)
{
   for (size_t open = body.find('['); open != std::string::npos; open = body.find('[', open + 1)) {
      size_t colon = body.find_first_of(": \t[]", open + 1);
      if (colon == std::string::npos || body[colon] != ':' || colon == open + 1) {
         continue;
      }
      std::string name = body.substr(open + 1, colon - open - 1);
      if (IsSecret(name, CURLINFO_HEADER_OUT) || IsSecret(name, CURLINFO_HEADER_IN)) {
         return colon;
      }
   }
   return std::string::npos;
}

// Splits after each LF; the last piece may lack one.
std::vector<std::string> Lines(const std::string &text)
{
   std::vector<std::string> lines;
   size_t start = 0;
   while (start < text.size()) {
      size_t lf = text.find('\n', start);
      size_t end = lf == std::string::npos ? text.size() : lf + 1;
      lines.push_back(text.substr(start, end - start));
      start = end;
   }
   return lines;
}

bool IsTokenEnd(char c)
{
   return c == ' ' || c == '\t' || c == '\'' || c == '"' || c == '<' || c == '>' || c == '\r' ||
          c == '\n';
}

// Any other line: without an '@' unchanged; else each token keeps every
// byte but a password span, and in the output every user-info part
// ("scheme://" or the token's start, then up to the last '@' before a
// '?' or '#') holds nothing after its first ':' but the mask.
void CheckUserInfoMasked(const std::string &line, const std::string &got)
{
   if (line.find('@') == std::string::npos) {
      FUZZ_CHECK(got == line);
      return;
   }
   FUZZ_CHECK(got.size() <= line.size() + line.size() / 2 * strlen(SKIFF_TRACE_MASK) + 1);
   size_t p = 0;
   while (p < got.size()) {
      if (IsTokenEnd(got[p])) {
         p++;
         continue;
      }
      size_t end = p;
      while (end < got.size() && !IsTokenEnd(got[end])) {
         end++;
      }
      std::string token = got.substr(p, end - p);
      size_t start = token.find("://");
      start = start == std::string::npos ? 0 : start + 3;
      size_t limit = token.find_first_of("?#", start);
      limit = limit == std::string::npos ? token.size() : limit;
      size_t at = token.rfind('@', limit == 0 ? 0 : limit - 1);
      if (at != std::string::npos && at >= start && at < limit) {
         size_t colon = token.find(':', start);
         if (colon < at && colon + 1 < at) {
            FUZZ_CHECK(token.substr(colon + 1, at - colon - 1) == SKIFF_TRACE_MASK);
         }
      }
      p = end;
   }
}

void CheckHeaders(const std::string &input, curl_infotype type)
{
   char *out = SkiffTraceMaskHeaders(input.c_str(), type);
   FUZZ_CHECK(out != nullptr);
   std::string output(out);
   free(out);
   std::vector<std::string> in = Lines(input);
   std::vector<std::string> got = Lines(output);
   FUZZ_CHECK(in.size() == got.size());
   for (size_t i = 0; i < in.size(); i++) {
      const std::string &line = in[i];
      std::string ending = line.size() >= 1 && line.back() == '\n' ? "\n" : "";
      std::string body = line.substr(0, line.size() - ending.size());
      if (!body.empty() && body.back() == '\r') {
         ending.insert(0, "\r");
         body.pop_back();
      }
      size_t colon = body.find(':');
      std::string note;
      if (type == CURLINFO_TEXT && body.rfind("Added cookie ", 0) == 0) {
         note = "Added cookie ";
      } else if (type == CURLINFO_TEXT && body.rfind("Replaced cookie ", 0) == 0) {
         note = "Replaced cookie ";
      }
      size_t bracketColon =
         type == CURLINFO_TEXT && note.empty() ? BracketedSecretColon(body) : std::string::npos;
      if (colon != std::string::npos && IsSecret(body.substr(0, colon), type)) {
         FUZZ_CHECK(got[i] == body.substr(0, colon + 1) + " " SKIFF_TRACE_MASK + ending);
      } else if (bracketColon != std::string::npos) {
         std::string close = body.back() == ']' ? "]" : "";
         FUZZ_CHECK(got[i] ==
                    body.substr(0, bracketColon + 1) + " " SKIFF_TRACE_MASK + close + ending);
      } else if (!note.empty()) {
         // libcurl's note of a stored cookie: NAME="VALUE" for domain ...
         size_t open = body.find("=\"", note.size());
         size_t start = open == std::string::npos ? note.size() : open + 2;
         size_t close = body.rfind("\" for domain ");
         size_t stop = close == std::string::npos || close < start ? body.size() : close;
         FUZZ_CHECK(got[i] ==
                    body.substr(0, start) + SKIFF_TRACE_MASK + body.substr(stop) + ending);
      } else {
         CheckUserInfoMasked(line, got[i]);
      }
   }
}

char *UrlPart(const char *url, CURLUPart part)
{
   CURLU *u = curl_url();
   char *value = nullptr;
   if (curl_url_set(u, CURLUPART_URL, url, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK ||
       curl_url_get(u, part, &value, 0) != CURLUE_OK) {
      value = nullptr;
   }
   curl_url_cleanup(u);
   return value;
}

void CheckUrl(const std::string &url)
{
   char *out = SkiffTraceMaskUrl(url.c_str());
   FUZZ_CHECK(out != nullptr);
   size_t length = strlen(out);
   // One mask, and what libcurl adds when it writes the URL out again: a
   // guessed scheme with its slashes, a path of "/", the dots of a short
   // IPv4 form ("1" is "0.0.0.1"), "%25" for a bare "%".
   FUZZ_CHECK(length <= 3 * url.size() + strlen(SKIFF_TRACE_MASK) + strlen("http:///") + 6);
   char *password = UrlPart(url.c_str(), CURLUPART_PASSWORD);
   if (password != nullptr && password[0] != '\0') {
      // What libcurl would send as the password is not what the trace shows.
      char *shown = UrlPart(out, CURLUPART_PASSWORD);
      FUZZ_CHECK(shown == nullptr || strcmp(shown, password) != 0 ||
                 strcmp(shown, SKIFF_TRACE_MASK) == 0);
      curl_free(shown);
      char *host = UrlPart(url.c_str(), CURLUPART_HOST);
      char *shownHost = UrlPart(out, CURLUPART_HOST);
      // The rest of the URL still names the same host.
      FUZZ_CHECK(shownHost != nullptr && host != nullptr && strcmp(host, shownHost) == 0);
      curl_free(host);
      curl_free(shownHost);
   }
   curl_free(password);
   free(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 1) {
      return 0;
   }
   std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
   text = text.substr(0, text.find('\0'));
   switch (data[0] % 4) {
   case 0:
      CheckUrl(text);
      break;
   case 1:
      CheckHeaders(text, CURLINFO_HEADER_OUT);
      break;
   case 2:
      CheckHeaders(text, CURLINFO_HEADER_IN);
      break;
   default:
      CheckHeaders(text, CURLINFO_TEXT);
      break;
   }
   return 0;
}
