// Content-Length and Content-Range lines made from the input and fed to the
// header callback; what it accepts and stores must match the header
// grammar read independently here:
//
//   Content-Length: [+-]?DIGITS             (a 64-bit value, not negative)
//   Content-Range: bytes [+]?DIGITS-[+-]?DIGITS[/[+-]?DIGITS]   (on a 206)
//   Content-Range: bytes */[+-]?DIGITS                          (on a 416)
//
// with a caseless name and "bytes", the line ending in CR LF.  A range
// must be ordered (start <= end, end below a given total, no negative
// total) and goes only with 206 Partial Content; the complete length alone
// only with 416.  A line the callback refuses leaves the content
// information as it was.
//
// Input: byte 0 picks the header (bit 0), the spelling of its name (bits 1
// and 2) and the status line before it (bits 3 and 4: 206, 200, 416 or
// none); byte 1 the line end; the rest is the value, cut at the first CR,
// LF or NUL so that the line stays one line.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/internal.h"
#include "fuzz_common.h"

namespace {

// [+-]?DIGITS fitting a signed 64-bit integer.
bool ReadInt64(const std::string &text, int64_t *value)
{
   if (text.empty()) {
      return false;
   }
   size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
   if (i == text.size()) {
      return false;
   }
   for (size_t k = i; k < text.size(); k++) {
      if (text[k] < '0' || text[k] > '9') {
         return false;
      }
   }
   errno = 0;
   char *end = nullptr;
   long long v = strtoll(text.c_str(), &end, 10);
   if (errno == ERANGE || *end != '\0') {
      return false;
   }
   *value = v;
   return true;
}

bool CaselessEqual(const std::string &a, const char *b)
{
   size_t n = strlen(b);
   if (a.size() != n) {
      return false;
   }
   for (size_t i = 0; i < n; i++) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) {
         return false;
      }
   }
   return true;
}

struct Range {
   int64_t start, end, total;
};

bool ReadRange(const std::string &value, Range *range)
{
   if (value.size() < 6 || !CaselessEqual(value.substr(0, 6), "bytes ")) {
      return false;
   }
   std::string rest = value.substr(6);
   size_t dash = rest.find('-');
   if (dash == std::string::npos) {
      return false;
   }
   size_t slash = rest.find('/', dash + 1);
   std::string first = rest.substr(0, dash);
   std::string last =
      rest.substr(dash + 1, slash == std::string::npos ? std::string::npos : slash - dash - 1);
   range->total = -1;
   if (first.empty() || first[0] == '-' || !ReadInt64(first, &range->start) ||
       !ReadInt64(last, &range->end) || range->end < range->start) {
      return false;
   }
   if (slash == std::string::npos) {
      return true;
   }
   return ReadInt64(rest.substr(slash + 1), &range->total) && range->total >= 0 &&
          range->end < range->total;
}

// "bytes */N" with N not negative.
bool ReadCompleteLength(const std::string &value, int64_t *total)
{
   return value.size() >= 8 && CaselessEqual(value.substr(0, 6), "bytes ") &&
          value.compare(6, 2, "*/") == 0 && ReadInt64(value.substr(8), total) && *total >= 0;
}

const char *const kLengthNames[] = {"Content-Length: ", "content-length: ", "CONTENT-LENGTH: ",
                                    "Content-length: "};
const char *const kRangeNames[] = {"Content-Range: ", "content-range: ", "CONTENT-RANGE: ",
                                   "Content-range: "};
const char *const kEnds[] = {"\r\n", "\n", "", "\r", "\r\n\r\n"};
const int kStatuses[] = {206, 200, 416, 0}; // 0: no status line

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 2) {
      return 0;
   }
   bool isRange = data[0] & 1;
   const char *name = (isRange ? kRangeNames : kLengthNames)[(data[0] >> 1) % 4];
   const char *ending = kEnds[data[1] % 5];
   const int status = kStatuses[(data[0] >> 3) % 4];
   std::string value(reinterpret_cast<const char *>(data + 2), size - 2);
   value = value.substr(0, value.find_first_of(std::string("\r\n\0", 3)));

   std::string text = std::string(name) + value + ending;
   std::vector<char> line(text.begin(), text.end());

   SkiffRequest *request =
      Skiff_CreateRequest("http://127.0.0.1/", SKIFF_METHOD_GET, nullptr, nullptr, "");
   if (status != 0) {
      std::string statusLine = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
      std::vector<char> head(statusLine.begin(), statusLine.end());
      FUZZ_CHECK(SkiffHeaderCallback(head.data(), 1, head.size(), request) == head.size());
   }
   SkiffRecvContentInfo before;
   Skiff_GetRecvContentInfo(request, &before);
   size_t result = SkiffHeaderCallback(line.data(), 1, line.size(), request);
   SkiffRecvContentInfo after;
   Skiff_GetRecvContentInfo(request, &after);

   bool wellEnded = strcmp(ending, "\r\n") == 0;
   bool accepted = result == line.size();
   FUZZ_CHECK(accepted || result == 0);
   if (isRange) {
      Range range;
      int64_t total = 0;
      if (status == 416 && wellEnded && ReadCompleteLength(value, &total)) {
         FUZZ_CHECK(accepted);
         FUZZ_CHECK(after.totalLength == total && after.rangeStart == before.rangeStart &&
                    after.rangeEnd == before.rangeEnd &&
                    after.contentLength == before.contentLength);
         Skiff_FreeRequest(request);
         return 0;
      }
      // A range is parsed whatever the status: only text that does not
      // parse, or positions that contradict each other, are refused.
      bool valid = wellEnded && ReadRange(value, &range);
      FUZZ_CHECK(accepted == valid);
      if (valid) {
         FUZZ_CHECK(after.rangeStart == range.start && after.rangeEnd == range.end &&
                    after.totalLength == range.total);
         FUZZ_CHECK(after.contentLength == before.contentLength);
      }
   } else {
      int64_t length = 0;
      bool valid = wellEnded && ReadInt64(value, &length) && length >= 0;
      FUZZ_CHECK(accepted == valid);
      if (valid) {
         FUZZ_CHECK(after.contentLength == length);
         FUZZ_CHECK(after.rangeStart == before.rangeStart && after.rangeEnd == before.rangeEnd &&
                    after.totalLength == before.totalLength);
      }
   }
   if (!accepted) {
      FUZZ_CHECK(memcmp(&before, &after, sizeof before) == 0);
   }
   Skiff_FreeRequest(request);
   return 0;
}
