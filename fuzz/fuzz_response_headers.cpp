// A response head, line by line, through the header callback of one
// request, then every query a caller can make about it.
//
// The input is split after each LF; each piece is handed over in a buffer
// of exactly its size, as libcurl does, until the callback refuses one.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/internal.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   SkiffRequest *request =
      Skiff_CreateRequest("http://127.0.0.1/", SKIFF_METHOD_GET, nullptr, nullptr, "");
   FUZZ_CHECK(request != nullptr);
   std::vector<std::vector<char>> fed;
   size_t start = 0;
   while (start < size) {
      const uint8_t *newline =
         static_cast<const uint8_t *>(memchr(data + start, '\n', size - start));
      size_t end = newline != nullptr ? static_cast<size_t>(newline - data) + 1 : size;
      std::vector<char> line(data + start, data + end);
      size_t n = line.size();
      size_t result = SkiffHeaderCallback(line.data(), 1, n, request);
      FUZZ_CHECK(result == n || result == 0);
      fed.push_back(std::vector<char>(data + start, data + end));
      if (result == 0) {
         break; // libcurl ends the transfer here
      }
      start = end;
   }

   uint32_t count = Skiff_GetNumResponseHeaders(request);
   FUZZ_CHECK(count <= fed.size());
   // Only "name: value" lines are kept, in arrival order, each as the text
   // of its line without its line end (CR LF or a bare LF), up to a NUL.
   size_t j = 0;
   for (uint32_t i = 0; i < count; i++) {
      const char *header = Skiff_GetResponseHeader(request, i);
      FUZZ_CHECK(header != nullptr);
      FUZZ_CHECK(strstr(header, ": ") != nullptr);
      size_t length = strlen(header);
      bool found = false;
      for (; j < fed.size() && !found; j++) {
         const std::vector<char> &line = fed[j];
         size_t text = line.size();
         if (text > 0 && line[text - 1] == '\n') {
            text--;
            if (text > 0 && line[text - 1] == '\r') {
               text--;
            }
         }
         found = length <= text && memcmp(line.data(), header, length) == 0 &&
                 (length == text || line[length] == '\0');
      }
      FUZZ_CHECK(found);
   }
   FUZZ_CHECK(Skiff_GetResponseHeader(request, count) == nullptr);
   FUZZ_CHECK(Skiff_GetResponseHeader(request, UINT32_MAX) == nullptr);
   SkiffRecvContentInfo info;
   Skiff_GetRecvContentInfo(request, &info);
   SkiffRequestState state;
   FUZZ_CHECK(Skiff_GetState(request, &state) && state == SKIFF_STATE_IDLE);
   Skiff_FreeRequest(request);
   return 0;
}
