// NORVALE_HTTPSPROXY as outside input: whatever it holds, a created
// request has either no proxy ("" and type none, no credentials; refused
// when the value was not empty) or a non-empty proxy "[scheme://]host:port"
// / "[scheme://][v6]:port" with a port of 1 to 65535 and neither
// credentials nor a line break in it, and proxy credentials either both or
// neither, with Basic only when both are there.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/internal.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string value(reinterpret_cast<const char *>(data), size);
   value = value.substr(0, value.find('\0'));
   setenv("NORVALE_HTTPSPROXY", value.c_str(), 1);

   SkiffRequest *request =
      Skiff_CreateRequest("http://127.0.0.1/", SKIFF_METHOD_GET, nullptr, nullptr, "");
   FUZZ_CHECK(request != nullptr);
   FUZZ_CHECK(request->options.proxy != nullptr);
   bool hasUser = request->options.proxyUserName != nullptr;
   bool hasPassword = request->options.proxyPassword != nullptr;
   FUZZ_CHECK(hasUser == hasPassword);
   if (request->options.proxy[0] == '\0') {
      FUZZ_CHECK(request->options.proxyType == SKIFF_PROXY_NONE);
      FUZZ_CHECK(request->options.proxyAuthType == SKIFF_AUTH_NONE);
      FUZZ_CHECK(!hasUser);
      FUZZ_CHECK(request->options.proxyRefused == !value.empty());
   } else {
      FUZZ_CHECK(!request->options.proxyRefused);
      FUZZ_CHECK(request->options.proxyType == SKIFF_PROXY_HTTP ||
                 request->options.proxyType == SKIFF_PROXY_SOCKS4 ||
                 request->options.proxyType == SKIFF_PROXY_SOCKS5);
      FUZZ_CHECK(request->options.proxyAuthType == (hasUser ? SKIFF_AUTH_BASIC : SKIFF_AUTH_NONE));
      FUZZ_CHECK(strpbrk(request->options.proxy, "\r\n@") == nullptr);
      // Ends in ":port", the port a decimal number from 1 to 65535.
      const char *colon = strrchr(request->options.proxy, ':');
      FUZZ_CHECK(colon != nullptr);
      char *end = nullptr;
      long port = strtol(colon + 1, &end, 10);
      FUZZ_CHECK(colon[1] >= '0' && colon[1] <= '9' && *end == '\0' && port >= 1 && port <= 65535);
   }
   if (hasUser) {
      FUZZ_CHECK(strpbrk(request->options.proxyUserName, "\r\n") == nullptr);
      FUZZ_CHECK(strpbrk(request->options.proxyPassword, "\r\n") == nullptr);
   }
   Skiff_FreeRequest(request);
   unsetenv("NORVALE_HTTPSPROXY");
   return 0;
}
