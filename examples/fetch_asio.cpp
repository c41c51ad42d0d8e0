// fetch_asio.cpp - GET each URL on the command line at once on a Boost.Asio
// io_context and print status, size and result.
//
//     fetch_asio http://127.0.0.1:8080/ http://127.0.0.1:8080/missing
#include <cstdio>

#include <skiff.h>
#include <skiff_asio.hpp>

namespace {

int failures = 0;

void SKIFF_CALL OnSent(SkiffRequest *request, SkiffResponse *response, void *url)
{
   std::printf("%s: %s, HTTP %d, %llu bytes\n", static_cast<const char *>(url),
               response->errorCode == SKIFF_ERROR_NONE ? "ok" : "failed",
               static_cast<int>(response->responseCode),
               static_cast<unsigned long long>(response->contentSize));
   if (response->errorCode != SKIFF_ERROR_NONE || response->responseCode / 100 != 2) failures++;
   Skiff_FreeResponse(response);
   Skiff_FreeRequest(request);
}

} // namespace

int main(int argc, char **argv)
{
   boost::asio::io_context io;
   skiff::AsioHost host(io);
   if (!Skiff_Init(skiff::AsioHost::Register, skiff::AsioHost::Remove)) {
      std::fprintf(stderr, "fetch_asio: cannot initialise\n");
      return 2;
   }
   for (int i = 1; i < argc; i++) {
      SkiffRequest *request = Skiff_CreateRequest(argv[i], SKIFF_METHOD_GET, nullptr, nullptr, "");
      if (request == nullptr || !Skiff_SendRequest(request, OnSent, argv[i])) {
         Skiff_FreeRequest(request);
         failures++;
      }
   }
   io.run(); // returns once the library holds nothing
   Skiff_Shutdown();
   return failures == 0 ? 0 : 1;
}
