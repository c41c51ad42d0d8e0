// fetch_many_asio.cpp - GET every URL on the command line from C++20
// coroutines on a Boost.Asio io_context, at most N at a time (-j N,
// default 8): each of N workers takes the next URL and co_awaits
// skiff::async_send.  Prints one line per URL, then how many failed and
// the most that were in flight at once; exits 0 when every URL answered
// 2xx.
//
//     fetch_many_asio -j 4 http://127.0.0.1:8080/a http://127.0.0.1:8080/b ...
#include <utility> // first: Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <skiff.hpp>
#include <skiff_asio.hpp>

namespace asio = boost::asio;

namespace {

struct Run {
   std::vector<std::string> urls;
   size_t next = 0;
   int inFlight = 0;
   int mostInFlight = 0;
   int failures = 0;
};

asio::awaitable<void> Worker(Run &run)
{
   while (run.next < run.urls.size()) {
      const std::string &url = run.urls[run.next++];
      skiff::Request request = skiff::Request::Create(url);
      run.mostInFlight = std::max(run.mostInFlight, ++run.inFlight);
      // redirect_error: a failed transfer sets ec and still gives its
      // Response, instead of throwing.
      skiff::error_code ec;
      skiff::Response response =
         co_await skiff::async_send(request, asio::redirect_error(asio::use_awaitable, ec));
      run.inFlight--;
      if (ec) {
         std::printf("%s: failed: %s\n", url.c_str(),
                     response.errorDetail().empty() ? ec.message().c_str()
                                                    : std::string(response.errorDetail()).c_str());
         run.failures++;
         continue;
      }
      std::printf("%s: HTTP %d, %zu bytes\n", url.c_str(), static_cast<int>(response.status()),
                  response.content().size());
      if (response.status() / 100 != 2) run.failures++;
   }
}

} // namespace

int main(int argc, char **argv)
{
   Run run;
   int parallel = 8;
   for (int i = 1; i < argc; i++) {
      const std::string arg = argv[i];
      if (arg == "-j" && i + 1 < argc) {
         parallel = std::atoi(argv[++i]);
      } else {
         run.urls.push_back(arg);
      }
   }
   if (parallel < 1) {
      std::fprintf(stderr, "fetch_many_asio: -j needs a number of 1 or more\n");
      return 2;
   }
   asio::io_context io;
   skiff::AsioHost host(io); // before the Library: Skiff_Shutdown uses it
   skiff::Library library(skiff::AsioHost::Register, skiff::AsioHost::Remove);
   if (!library) {
      std::fprintf(stderr, "fetch_many_asio: cannot initialise the library\n");
      return 2;
   }
   const size_t workers = std::min(static_cast<size_t>(parallel), run.urls.size());
   for (size_t k = 0; k < workers; k++) asio::co_spawn(io, Worker(run), asio::detached);
   io.run(); // returns when every worker has finished and Skiff holds nothing
   std::printf("%zu URLs, %d failed, at most %d in flight\n", run.urls.size(), run.failures,
               run.mostInFlight);
   return run.failures == 0 ? 0 : 1;
}
