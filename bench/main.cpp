// skiff_bench: one measured run of the Skiff client or of the raw libcurl
// baseline.  Prints one line "RESULT key=value ..." on success; any failed
// or wrong response prints "ERROR ..." and exits with status 2.
//
//   skiff_bench --client skiff|raw --url URL [--put BYTES] [--total N]
//               [--concurrency N] [--expect BYTES] [--discard]
//               [--sndbuf BYTES] [--count-events] [--sample-inflight]
//               [--timeout SECONDS]
#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <csignal>

#include "bench.h"

#ifdef SKIFF_BENCH_HAVE_CALLGRIND
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

namespace bench {

// Parses the command line into a Config, lets one client run the load and prints its Result; the
// Load functions in between are what both clients share. LoadOpen, LoadRun and LoadClose must be
// called in that order on one Load, and a client closes its own libuv handles before LoadClose.
// Inside LoadRun, a completion goes through LoadFinishing, then the client's checks, then
// LoadNext, which sends another request or stops the loop. Errors leave the process at once
// through Fail, so its callers need no error path.
double NowSeconds()
{
   timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

static void CpuSeconds(double *user, double *sys)
{
   rusage ru;
   getrusage(RUSAGE_SELF, &ru);
   *user =
      static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) * 1e-6;
   *sys = static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) * 1e-6;
}

// Reads the second field of statm, the resident pages, and scales it: with 4096-byte pages, 2500
// pages give 2500 * 4 = 10000 KB. Returns -1 when the file cannot be opened or parsed.
long RssKb()
{
   FILE *f = fopen("/proc/self/statm", "r");
   if (f == nullptr) {
      return -1;
   }
   long size = 0, resident = 0;
   int n = fscanf(f, "%ld %ld", &size, &resident);
   fclose(f);
   return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

long MaxRssKb()
{
   rusage ru;
   getrusage(RUSAGE_SELF, &ru);
   return ru.ru_maxrss;
}

// Takes the wall clock last, and Stop takes it first, so the wall time leaves out the cost of the
// getrusage calls.
void Meter::Start()
{
   CALLGRIND_START_INSTRUMENTATION;
   CpuSeconds(&user_, &sys_);
   wall_ = NowSeconds();
   running_ = true;
}

void Meter::Stop(Result *result)
{
   double wall = NowSeconds(), user, sys;
   CpuSeconds(&user, &sys);
   CALLGRIND_STOP_INSTRUMENTATION;
   result->wall = wall - wall_;
   result->user = user - user_;
   result->sys = sys - sys_;
   running_ = false;
}

// Makes room for one descriptor per socket plus 256 others: 1000 sockets ask for 1256. Does
// nothing if the soft limit already suffices, and fails the run if even the hard limit is too low.
void RaiseFileLimit(uint64_t sockets)
{
   rlimit rl;
   if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
      return;
   }
   rlim_t want = static_cast<rlim_t>(sockets) + 256;
   if (rl.rlim_cur >= want) {
      return;
   }
   if (rl.rlim_max < want) {
      rl.rlim_max = want; // allowed for root; otherwise the next check fails
   }
   rl.rlim_cur = want;
   if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
      // The refused request may have overwritten rlim_max, so the real hard limit is read again
      // before the soft one is raised to it.
      getrlimit(RLIMIT_NOFILE, &rl);
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
      if (rl.rlim_cur < want) {
         Fail("RLIMIT_NOFILE is %lu, %lu sockets need more",
              static_cast<unsigned long>(rl.rlim_cur), static_cast<unsigned long>(sockets));
      }
   }
}

// The RSS when the most transfers were receiving at once.
static void OnSample(uv_timer_t *timer)
{
   Load *load = static_cast<Load *>(timer->data);
   if (load->receiving > load->result.inFlightAtSample) {
      load->result.rssInFlightKb = RssKb();
      load->result.inFlightAtSample = load->receiving;
   }
}

// Keeps pointers to config and, through the sampler, to load itself, so both must stay in place
// until LoadClose. The timer is initialised even without sampling, because LoadClose closes it
// regardless.
void LoadOpen(Load *load, const Config &config)
{
   load->config = &config;
   if (config.mode == Mode::Put) {
      load->putData = MakeBody(config.putSize);
   }
   uv_loop_init(&load->loop);
   uv_timer_init(&load->loop, &load->sampler);
   load->sampler.data = load;
}

void LoadRun(Load *load, void (*startOne)())
{
   const Config &config = *load->config;
   if (config.sampleInFlight) {
      uv_timer_start(&load->sampler, OnSample, 20, 20);
   }
   load->result.rssBeforeKb = RssKb();
   load->meter.Start();
   // The smaller of the two: with total 10 and concurrency 64, ten requests are sent here and none
   // are left for LoadNext.
   uint64_t first = config.concurrency < config.total ? config.concurrency : config.total;
   for (uint64_t i = 0; i < first; i++) {
      startOne();
   }
   uv_run(&load->loop, UV_RUN_DEFAULT);
   // Only the last LoadFinishing stops the meter; if it still runs here, the loop had no active
   // handles left while requests were outstanding.
   if (load->meter.running()) {
      Fail("the loop ran dry after %" PRIu64 " of %" PRIu64 " requests", load->finished,
           config.total);
   }
}

// The count is raised later, in LoadNext, hence the + 1: with total 100 the meter stops when 99
// are counted.
void LoadFinishing(Load *load)
{
   if (load->finished + 1 == load->config->total) {
      load->meter.Stop(&load->result);
   }
}

// With total 10 and concurrency 4, completions 1 to 6 each start one request, 7 to 9 start none
// because all ten are sent, and the tenth stops the loop.
void LoadNext(Load *load, void (*startOne)())
{
   const Config &config = *load->config;
   load->result.requests++;
   if (++load->finished == config.total) {
      uv_stop(&load->loop);
   } else if (load->started < config.total) {
      startOne();
   }
}

// uv_close only begins the closing; the extra loop run completes it, for the client's own handles
// too. Without that run uv_loop_close would refuse with UV_EBUSY.
void LoadClose(Load *load)
{
   uv_close(reinterpret_cast<uv_handle_t *>(&load->sampler), nullptr);
   uv_run(&load->loop, UV_RUN_DEFAULT);
   uv_loop_close(&load->loop);
   free(load->putData);
   load->putData = nullptr;
}

// Flushes by hand because _exit does not write out stdio buffers; it also skips atexit handlers
// and destructors.
void Fail(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   fputs("ERROR ", stdout);
   vfprintf(stdout, format, args);
   fputc('\n', stdout);
   fflush(stdout);
   va_end(args);
   _exit(2);
}

// The reply comes with a length, so it is copied and terminated for sscanf, which limits it to 63
// bytes. For a putSize of 1000, N may run from 1000 to 66536.
void CheckSinkReply(const char *body, size_t length, uint64_t putSize)
{
   char text[64];
   if (length == 0 || length >= sizeof(text)) {
      Fail("sink reply of %zu bytes", length);
   }
   memcpy(text, body, length);
   text[length] = '\0';
   unsigned long long read = 0;
   if (sscanf(text, "ok %llu", &read) != 1 || read < putSize || read > putSize + 65536) {
      Fail("sink reply \"%s\" for a body of %" PRIu64 " bytes", text, putSize);
   }
}

// Repeats a to z, so byte 26 is 'a' again. The extra byte holds a terminator that n does not
// count. The caller releases the buffer with free.
char *MakeBody(size_t n)
{
   char *data = static_cast<char *>(malloc(n + 1));
   if (data == nullptr) {
      Fail("out of memory for a body of %zu bytes", n);
   }
   for (size_t i = 0; i < n; i++) {
      data[i] = static_cast<char>('a' + i % 26);
   }
   data[n] = '\0';
   return data;
}

} // namespace bench

// Runs as a signal handler, where stdio is not allowed but write and _exit are. Status 3 tells a
// timeout from the failures that exit with 2.
static void OnAlarm(int)
{
   static const char text[] = "ERROR the run did not finish in time\n";
   ssize_t ignored = write(STDOUT_FILENO, text, sizeof(text) - 1);
   (void)ignored;
   _exit(3);
}

static uint64_t Number(const char *text, const char *name)
{
   char *end = nullptr;
   unsigned long long value = strtoull(text, &end, 10);
   if (end == text || *end != '\0') {
      bench::Fail("%s wants a number, not \"%s\"", name, text);
   }
   return value;
}

int main(int argc, char **argv)
{
   bench::Config config;
   for (int i = 1; i < argc; i++) {
      const char *arg = argv[i];
      const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
      // Takes the next argument and moves i past it, so the loop does not read a value as an
      // option. arg keeps naming the option in messages.
      auto need = [&]() {
         if (value == nullptr) {
            bench::Fail("%s wants a value", arg);
         }
         i++;
         return value;
      };
      if (strcmp(arg, "--client") == 0) {
         config.client = need();
      } else if (strcmp(arg, "--url") == 0) {
         config.url = need();
      } else if (strcmp(arg, "--put") == 0) {
         config.mode = bench::Mode::Put;
         config.putSize = Number(need(), arg);
      } else if (strcmp(arg, "--total") == 0) {
         config.total = Number(need(), arg);
      } else if (strcmp(arg, "--concurrency") == 0) {
         config.concurrency = Number(need(), arg);
      } else if (strcmp(arg, "--expect") == 0) {
         config.expectSize = Number(need(), arg);
      } else if (strcmp(arg, "--discard") == 0) {
         config.keepBody = false;
      } else if (strcmp(arg, "--sndbuf") == 0) {
         config.sendBuffer = static_cast<int>(Number(need(), arg));
      } else if (strcmp(arg, "--raw-skiff-options") == 0) {
         config.rawLibraryOptions = true;
      } else if (strcmp(arg, "--raw-no-cookie-engine") == 0) {
         config.rawNoCookieEngine = true;
      } else if (strcmp(arg, "--raw-next-turn") == 0) {
         config.rawNextTurn = true;
      } else if (strcmp(arg, "--skiff-cap") == 0) {
         uint64_t cap = Number(need(), arg);
         if (cap == 0 || cap > UINT32_MAX) {
            bench::Fail("--skiff-cap wants 1 to %" PRIu32, UINT32_MAX);
         }
         config.skiffCap = static_cast<uint32_t>(cap);
      } else if (strcmp(arg, "--skiff-origin-limit") == 0) {
         uint64_t limit = Number(need(), arg);
         // Zero is accepted here, unlike for the cap, because the default is marked by -1.
         if (limit > UINT32_MAX) {
            bench::Fail("--skiff-origin-limit wants 0 to %" PRIu32, UINT32_MAX);
         }
         config.skiffOriginLimit = static_cast<int64_t>(limit);
      } else if (strcmp(arg, "--ca-file") == 0) {
         config.caFile = need();
      } else if (strcmp(arg, "--raw-host-limit") == 0) {
         config.rawHostLimit = static_cast<long>(Number(need(), arg));
      } else if (strcmp(arg, "--raw-pipewait") == 0) {
         config.rawPipeWait = true;
      } else if (strcmp(arg, "--count-events") == 0) {
         config.countEvents = true;
      } else if (strcmp(arg, "--sample-inflight") == 0) {
         config.sampleInFlight = true;
      } else if (strcmp(arg, "--timeout") == 0) {
         config.timeoutSeconds = static_cast<int>(Number(need(), arg));
      } else {
         bench::Fail("unknown argument \"%s\"", arg);
      }
   }
   if (config.url.empty() || config.total == 0 || config.concurrency == 0) {
      bench::Fail("usage: skiff_bench --client skiff|raw --url URL [options]");
   }
   if (config.rawNoCookieEngine && !config.rawLibraryOptions) {
      bench::Fail("--raw-no-cookie-engine goes with --raw-skiff-options");
   }
   // A PUT needs its reply body kept, as CheckSinkReply reads it.
   if (config.mode == bench::Mode::Put && !config.keepBody) {
      bench::Fail("--discard is for GETs");
   }
   // Under the library's cap only that many transfers hold sockets.
   bench::RaiseFileLimit(config.skiffCap > 0 && config.skiffCap < config.concurrency
                            ? config.skiffCap
                            : config.concurrency);
   signal(SIGALRM, OnAlarm);
   // A write to a connection the server has closed then returns EPIPE instead of killing the
   // process.
   signal(SIGPIPE, SIG_IGN);
   // alarm(0) sets no alarm, so a timeout of 0 lets the run go on without a deadline.
   alarm(static_cast<unsigned>(config.timeoutSeconds));

   bench::Result r;
   if (config.client == "skiff") {
      r = bench::RunSkiff(config);
   } else if (config.client == "raw") {
      r = bench::RunRaw(config);
   } else {
      bench::Fail("unknown client \"%s\"", config.client.c_str());
   }
   if (r.requests != config.total) {
      bench::Fail("%" PRIu64 " of %" PRIu64 " requests checked", r.requests, config.total);
   }
   r.maxRssKb = bench::MaxRssKb();
   printf("RESULT client=%s requests=%" PRIu64 " bytes=%" PRIu64 " wall=%.6f user=%.6f sys=%.6f "
          "events=%" PRIu64 " rss_before_kb=%ld rss_inflight_kb=%ld inflight=%" PRIu64
          " maxrss_kb=%ld connections=%" PRIu64 "\n",
          config.client.c_str(), r.requests, r.bytes, r.wall, r.user, r.sys, r.events,
          r.rssBeforeKb, r.rssInFlightKb, r.inFlightAtSample, r.maxRssKb, r.connections);
   return 0;
}
