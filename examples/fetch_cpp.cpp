// fetch_cpp.cpp - the C++ layer (skiff.hpp) on a libuv loop: GET each URL
// on the command line at once, print status, size and result, then the
// first response header of each, or what failed.
//
//     fetch_cpp http://127.0.0.1:8080/ http://127.0.0.1:8080/missing
#include <cstdio>
#include <list>
#include <string>
#include <string_view>

#include <skiff.hpp>
#include <skiff_uv.h>

int main(int argc, char **argv)
{
   uv_loop_t *loop = uv_default_loop();
   SkiffUv_Attach(loop);
   int failures = 0;
   {
      skiff::Library library(SkiffUv_Register, SkiffUv_Remove);
      if (!library) {
         std::fprintf(stderr, "fetch_cpp: cannot initialise the library\n");
         return 2;
      }
      std::list<skiff::Request> requests; // stable addresses for the callables
      for (int i = 1; i < argc; i++) {
         const std::string url = argv[i];
         skiff::Request &request = requests.emplace_back(skiff::Request::Create(url));
         const bool sent = request.Send([&request, &failures, url](skiff::Response response) {
            // Failures are values: the response's error, or an HTTP status.
            const bool ok = !response.error() && response.status() / 100 == 2;
            std::printf("%s: %s, HTTP %d, %zu bytes\n", url.c_str(), ok ? "ok" : "failed",
                        static_cast<int>(response.status()), response.content().size());
            const auto headers = request.ResponseHeaders();
            if (response.error()) {
               const std::string_view detail = response.errorDetail();
               std::printf("  %s: %.*s\n", response.error().Text(), static_cast<int>(detail.size()),
                           detail.data());
            } else if (!headers.empty()) {
               std::printf("  %.*s\n", static_cast<int>(headers[0].size()), headers[0].data());
            }
            if (!ok) failures++;
            request = skiff::Request(); // frees the request; the response is freed on return
         });
         if (!sent) failures++;
      }
      uv_run(loop, UV_RUN_DEFAULT); // returns once the library holds nothing
   } // ~Library shuts the library down
   SkiffUv_Detach();
   return failures == 0 ? 0 : 1;
}
