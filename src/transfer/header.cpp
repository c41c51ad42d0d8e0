// Response header lines: stored by index, Content-Length and Content-Range
// parsed into the request's content information.  Strict: a recognised
// header it cannot read ends the transfer.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "transfer/transfer.h"
#include "core/gate.h"
#include "request/request.h"

namespace {

enum HeaderKind {
   HEADER_CONTENT_LENGTH,
   HEADER_CONTENT_RANGE,
   HEADER_OTHER_KNOWN,
   HEADER_UNKNOWN,
};

struct KnownHeader {
   const char *prefix;
   size_t length;
   HeaderKind kind;
};

// Lower case: a letter of the line matches either case, any other byte
// only itself.
const KnownHeader knownHeaders[] = {
   {"content-length: ", 16, HEADER_CONTENT_LENGTH}, {"content-range: ", 15, HEADER_CONTENT_RANGE},
   {"content-type: ", 14, HEADER_OTHER_KNOWN},      {"last-modified: ", 15, HEADER_OTHER_KNOWN},
   {"accept-ranges: ", 15, HEADER_OTHER_KNOWN},     {"date: ", 6, HEADER_OTHER_KNOWN},
};

// The bits 0x20 of the bytes of w that are lower-case ASCII letters (every
// byte of w below 0x80, so no sum carries into the next byte).
uint64_t LowerLetterBits(uint64_t w)
{
   const uint64_t fromA = w + 0x1f1f1f1f1f1f1f1fu; // bit 7 set from 'a' (0x61) on
   const uint64_t pastZ = w + 0x0505050505050505u; // bit 7 set from '{' (0x7b) on
   return ((fromA & ~pastZ) & 0x8080808080808080u) >> 2;
}

// Caseless comparison of the first n bytes with a lower-case prefix (the
// line need not be NUL-terminated): eight bytes at a time, where setting
// the bit 0x20 of each line byte at a letter of the prefix lets only that
// letter's two cases through.
bool CaselessPrefix(const char *line, const char *prefix, size_t n)
{
   size_t i = 0;
   for (; i + 8 <= n; i += 8) {
      uint64_t a;
      uint64_t b;
      memcpy(&a, line + i, 8);
      memcpy(&b, prefix + i, 8);
      if ((a | LowerLetterBits(b)) != b) {
         return false;
      }
   }
   if (i < n && n >= 8) {
      // The rest as the last eight bytes, overlapping what was compared.
      uint64_t a;
      uint64_t b;
      memcpy(&a, line + n - 8, 8);
      memcpy(&b, prefix + n - 8, 8);
      return (a | LowerLetterBits(b)) == b;
   }
   for (; i < n; i++) {
      if (SkiffAsciiLower(line[i]) != prefix[i]) {
         return false;
      }
   }
   return true;
}

bool ParseContentRange(SkiffRequest *request, const char *value)
{
   int64_t start = -1;
   int64_t end = -1;
   int64_t total = -1;
   unsigned int position = 0;
   const char *message = nullptr;
   const int32_t status = request->transfer.attempt.head.status;

   if (strlen(value) < 6 || !StrUtil_CaselessStartsWith(value, "bytes ")) {
      message = "Skiff: Error parsing Content-Range. Range-Type bytes expected.\n";
      // value is a C string of at least 6 bytes past the first test, so
      // value[7] is read only when value[6] is not its end.
      // NOLINTNEXTLINE(clang-analyzer-core.UndefinedBinaryOperatorResult)
   } else if (status == 416 && value[6] == '*' && value[7] == '/') {
      // "bytes */N": the complete length, the answer to a range that is
      // not satisfiable.
      if (!StrUtil_StrToInt64(&total, value + 8) || total < 0) {
         message = "Skiff: Error parsing Content-Range. */<digits> expected.\n";
      } else {
         request->result.recvContentInfo.totalLength = total;
         return true;
      }
   } else {
      // Stored and parsed whatever the status (a 200 may carry the range
      // of a whole body); only values that contradict each other, the
      // Content-Length or the body are refused.
      const char *rest = value + 6;
      if (!StrUtil_GetNextInt64Token(&start, &position, rest, "-") || rest[position] != '-') {
         message = "Skiff: Error parsing Content-Range. <digits>- expected.\n";
      } else {
         position++;
         if (!StrUtil_GetNextInt64Token(&end, &position, rest, "/")) {
            message = "Skiff: Error parsing Content-Range. <digits>-<digits> expected.\n";
         } else if (rest[position] == '/') {
            if (!StrUtil_StrToInt64(&total, rest + position + 1) || total < 0) {
               message =
                  "Skiff: Error parsing Content-Range. <digits>-<digits>/<digits> expected.\n";
            }
         }
      }
   }
   if (message == nullptr && (start < 0 || end < start || (total >= 0 && end >= total))) {
      message = "Skiff: Error parsing Content-Range. The positions contradict each other.\n";
   }
   if (message == nullptr && request->transfer.attempt.head.hasLength &&
       request->transfer.attempt.head.length != end - start + 1) {
      message = "Skiff: Error parsing Content-Range. Content-Length differs.\n";
   }
   if (message != nullptr) {
      Log("%s", message);
      Log("Skiff: Parsing Content-Range header failed.\n");
      return false;
   }
   request->transfer.attempt.head.hasRange = true;
   request->transfer.attempt.head.rangeStart = start;
   request->transfer.attempt.head.rangeEnd = end;
   request->result.recvContentInfo.totalLength = total;
   request->result.recvContentInfo.rangeStart = start;
   request->result.recvContentInfo.rangeEnd = end;
   return true;
}

// Appends a NUL-terminated copy of the line (no NUL inside); false when
// out of memory.
bool SkiffAppendResponseHeader(SkiffRequest *request, const char *line, size_t length);

// Whether the text (no NUL inside, so no bound to find first) holds ": ",
// the mark of a name-value line.
bool HasNameValueSeparator(const char *text, size_t length)
{
   return std::string_view(text, length).find(": ") != std::string_view::npos;
}

void StoreHeaderLine(SkiffRequest *request, const char *text, size_t length)
{
   if (!SkiffAppendResponseHeader(request, text, length)) {
      Log("Skiff: failure to append to the receive header. Insufficient memory.\n");
   }
}

bool SkiffAppendResponseHeader(SkiffRequest *request, const char *line, size_t length)
{
   SkiffHeaderBlock *block = request->result.responseHeadersTail;
   if (length >= SIZE_MAX / 2 - sizeof(SkiffHeaderBlock)) {
      return false;
   }
   if (block == nullptr || block->capacity - block->used < length + 1) {
      // Blocks double, from one that holds a typical response's lines.
      size_t capacity = block == nullptr ? 512 : 2 * block->capacity;
      if (capacity < length + 1 || capacity > SIZE_MAX / 2 - sizeof(SkiffHeaderBlock)) {
         capacity = length + 1;
      }
      auto *fresh = static_cast<SkiffHeaderBlock *>(malloc(sizeof(SkiffHeaderBlock) + capacity));
      if (fresh == nullptr) {
         return false;
      }
      fresh->next = nullptr;
      fresh->lines = 0;
      fresh->used = 0;
      fresh->capacity = capacity;
      if (block == nullptr) {
         request->result.responseHeaders = fresh;
      } else {
         block->next = fresh;
      }
      request->result.responseHeadersTail = block = fresh;
   }
   memcpy(block->Text() + block->used, line, length);
   block->Text()[block->used + length] = '\0';
   block->used += length + 1;
   block->lines++;
   request->result.numResponseHeaders++;
   return true;
}

} // namespace

void SkiffFreeResponseHeaders(SkiffRequest *request)
{
   SkiffHeaderBlock *block = request->result.responseHeaders;
   while (block != nullptr) {
      SkiffHeaderBlock *next = block->next;
      free(block);
      block = next;
   }
   request->result.responseHeaders = request->result.responseHeadersTail = nullptr;
   request->result.numResponseHeaders = 0;
}

// "HTTP/x yyy": a new response begins and its status is noted.
static bool SkiffIsStatusLine(const char *line, size_t n, int32_t *status)
{
   if (n < 12 || memcmp(line, "HTTP/", 5) != 0) {
      return false;
   }
   const char *space = static_cast<const char *>(memchr(line, ' ', n));
   if (space == nullptr || static_cast<size_t>(space - line) + 4 > n) {
      return false;
   }
   int32_t value = 0;
   for (int i = 1; i <= 3; i++) {
      if (space[i] < '0' || space[i] > '9') {
         return false;
      }
      value = value * 10 + (space[i] - '0');
   }
   *status = value;
   return true;
}

// Transfer-Encoding with chunked in its value (no other recognised line
// is one of these).
static bool SkiffIsChunkedEncoding(const char *line, size_t n)
{
   static const char prefix[] = "transfer-encoding:";
   const size_t length = sizeof prefix - 1;
   if (n < length || SkiffAsciiLower(line[0]) != 't' || !CaselessPrefix(line, prefix, length)) {
      return false;
   }
   for (size_t i = length; i + 7 <= n; i++) {
      if (CaselessPrefix(line + i, "chunked", 7)) {
         return true;
      }
   }
   return false;
}

// Ends the transfer from the header callback with the request's own code.
static size_t SkiffRefuseHead(SkiffRequest *request, SkiffErrorCode code)
{
   SkiffLifeStop(request, code);
   return 0;
}

// Counts the line against the head's byte budget (every line, trailers
// too: a peer cannot make the head grow without end; libcurl bounds a
// single line, this bounds their sum).  A status line begins a new
// response.  False when the budget is spent.
static bool SkiffCountHeadLine(SkiffRequest *request, const char *buffer, size_t n)
{
   int32_t status;
   if (SkiffIsStatusLine(buffer, n, &status)) {
      const uint64_t transferBytes = request->transfer.attempt.head.transferBytes;
      memset(&request->transfer.attempt.head, 0, sizeof request->transfer.attempt.head);
      request->transfer.attempt.head.transferBytes = transferBytes;
      request->transfer.attempt.head.status = status;
      request->transfer.attempt.head.open = true;
      SkiffOriginNoteStatusLine(request, buffer, n);
   }
   request->transfer.attempt.head.bytes += n;
   request->transfer.attempt.head.transferBytes += n;
   if (request->transfer.attempt.head.bytes > static_cast<uint64_t>(SKIFF_HEADER_BUDGET) ||
       request->transfer.attempt.head.transferBytes >
          20 * static_cast<uint64_t>(SKIFF_HEADER_BUDGET)) {
      Log("Skiff: A response's header lines passed %u bytes; the transfer ends.\n",
          SKIFF_HEADER_BUDGET);
      return false;
   }
   return true;
}

// The known header the line starts with, or NULL: its first letter leaves
// at most one name to compare (the three "content-" names part at their
// ninth byte).
static const KnownHeader *SkiffFindKnownHeader(const char *buffer, size_t n)
{
   const KnownHeader *header;
   switch (SkiffAsciiLower(buffer[0])) {
   case 'c':
      if (n < 14) {
         return nullptr;
      }
      switch (SkiffAsciiLower(buffer[8])) {
      case 'l':
         header = &knownHeaders[0];
         break;
      case 'r':
         header = &knownHeaders[1];
         break;
      case 't':
         header = &knownHeaders[2];
         break;
      default:
         return nullptr;
      }
      break;
   case 'l':
      header = &knownHeaders[3];
      break;
   case 'a':
      header = &knownHeaders[4];
      break;
   case 'd':
      header = &knownHeaders[5];
      break;
   default:
      return nullptr;
   }
   if (n < header->length || !CaselessPrefix(buffer, header->prefix, header->length)) {
      return nullptr;
   }
   return header;
}

// Parses the value of a Content-Length or Content-Range line (its text
// without the line end); false when the head must not be taken.
static bool SkiffParseKnownValue(SkiffRequest *request, const KnownHeader *known, const char *text,
                                 size_t textLength)
{
   // The value to parse, NUL-terminated: on the stack unless it is long.
   const size_t valueLength = textLength >= known->length ? textLength - known->length : 0;
   char small[128];
   char *value =
      valueLength < sizeof small ? small : static_cast<char *>(UtilSafeMalloc0(valueLength + 1));
   memcpy(value, text + known->length, valueLength);
   value[valueLength] = '\0';
   bool ok = true;
   if (known->kind == HEADER_CONTENT_LENGTH) {
      int64_t length;
      if (!StrUtil_StrToInt64(&length, value) || length < 0) {
         Log("Skiff: Unexpected error parsing Content-Length.\n");
         ok = false;
      } else if (request->transfer.attempt.head.chunked) {
         Log("Skiff: Content-Length beside chunked Transfer-Encoding.\n");
         ok = false;
      } else if (request->transfer.attempt.head.hasLength &&
                 request->transfer.attempt.head.length != length) {
         Log("Skiff: Content-Length values contradict each other.\n");
         ok = false;
      } else if (request->transfer.attempt.head.hasRange &&
                 length != request->transfer.attempt.head.rangeEnd -
                              request->transfer.attempt.head.rangeStart + 1) {
         Log("Skiff: Content-Length differs from the Content-Range.\n");
         ok = false;
      } else {
         request->transfer.attempt.head.hasLength = true;
         request->transfer.attempt.head.length = length;
         request->result.recvContentInfo.contentLength = length;
      }
   } else if (!ParseContentRange(request, value)) {
      ok = false;
   }
   if (value != small) {
      free(value);
   }
   return ok;
}

size_t SkiffHeaderCallback(char *buffer, size_t size, size_t nmemb, void *userdata)
{
   SkiffCurlCallbackScope scope;
   SkiffRequest *request = static_cast<SkiffRequest *>(userdata);
   // Cancelled, freed or failed while libcurl still runs it.
   if (SkiffTransferStopped(request)) {
      return 0;
   }
   size_t n = size * nmemb;
   if (n == 0) {
      Log(
         "Skiff: Header callback called with empty buffer. Not expected. No harm. Nothing to do.\n");
      return 0;
   }
   // The limits hold while header lines pour in.
   if (SkiffPastTotalLimit(request) || SkiffPastInactivityLimit(request)) {
      return 0;
   }
   if (!SkiffCountHeadLine(request, buffer, n)) {
      return SkiffRefuseHead(request, SKIFF_ERROR_HEADER_TOO_LARGE);
   }

   const KnownHeader *known = SkiffFindKnownHeader(buffer, n);
   size_t textLength;
   if (known != nullptr) {
      size_t v = n - known->length;
      if (v <= 2 || buffer[n - 2] != '\r' || buffer[n - 1] != '\n') {
         Log("Skiff: Unexpected error parsing header.\n");
         return 0;
      }
      textLength = n - 2;
   } else {
      // The blank line that ends a head, with CR LF or a bare LF (which
      // libcurl accepts as a line end as well).
      if ((n == 2 && buffer[0] == '\r' && buffer[1] == '\n') || (n == 1 && buffer[0] == '\n')) {
         request->transfer.attempt.head.open = false;
         return n;
      }
      if (n <= 2 && buffer[n - 1] != '\n') {
         Log("Skiff: Unexpected error null-terminating unknown header.\n");
         return 0;
      }
      // The line without its line end, CR LF or LF.
      textLength = n;
      if (buffer[textLength - 1] == '\n') {
         textLength--;
         if (textLength > 0 && buffer[textLength - 1] == '\r') {
            textLength--;
         }
      }
   }

   // A NUL inside the line ends its text, as for any C string.  A known
   // name ends in ": " and holds no NUL, so such a line is always kept.
   if (known != nullptr) {
      textLength = known->length + strnlen(buffer + known->length, textLength - known->length);
      StoreHeaderLine(request, buffer, textLength);
   } else {
      textLength = strnlen(buffer, textLength);
      if (HasNameValueSeparator(buffer, textLength)) {
         StoreHeaderLine(request, buffer, textLength);
      }
   }
   if (known == nullptr && SkiffIsChunkedEncoding(buffer, textLength)) {
      // A length beside chunked encoding is how requests are smuggled.
      if (request->transfer.attempt.head.hasLength) {
         Log("Skiff: Content-Length beside chunked Transfer-Encoding.\n");
         return 0;
      }
      request->transfer.attempt.head.chunked = true;
   }
   if (known == nullptr || known->kind == HEADER_OTHER_KNOWN) {
      return n;
   }
   return SkiffParseKnownValue(request, known, buffer, textLength) ? n : 0;
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_GetRecvContentInfo(SkiffRequest *request,
                                                                 SkiffRecvContentInfo *contentInfo)
{
   SkiffApiScope gate;
   if (request == nullptr) {
      Log("Skiff: %s: Invalid request.\n", "Skiff_GetRecvContentInfo");
      return;
   }
   if (contentInfo == nullptr) {
      Log("Skiff: %s: Invalid contentInfo.\n", "Skiff_GetRecvContentInfo");
      return;
   }
   *contentInfo = request->result.recvContentInfo;
}
