// The benchmark drivers: one run of one client against a local server,
// measured in the process itself.  Every response is checked (status 200,
// expected size) before a figure is printed; a wrong one aborts the run.
#ifndef SKIFF_BENCH_BENCH_H
#define SKIFF_BENCH_BENCH_H

#include <uv.h>

#include <cstdint>
#include <string>

namespace bench {

enum class Mode { Get, Put };

struct Config {
   std::string client; // "skiff" or "raw"
   Mode mode = Mode::Get;
   std::string url;
   uint64_t total = 1;             // requests in all
   uint64_t concurrency = 1;       // requests in flight at once
   uint64_t expectSize = 0;        // body bytes of every GET response
   bool keepBody = true;           // keep each body in memory (else only count it)
   uint64_t putSize = 0;           // body bytes of every PUT
   int sendBuffer = 0;             // raw: SO_SNDBUF of every socket (0 = the system's)
   bool countEvents = false;       // skiff: count socket callbacks through a counting host
   uint32_t skiffCap = 0;          // skiff: the library's cap on requests held (0 = none)
   int64_t skiffOriginLimit = -1;  // skiff: Skiff_SetMaxOriginConnections (-1 = the default)
   std::string caFile;             // both: the CA file for an https URL ("" = the system's)
   long rawHostLimit = 0;          // raw: CURLMOPT_MAX_HOST_CONNECTIONS (0 = none)
   bool rawPipeWait = false;       // raw: CURLOPT_PIPEWAIT on every transfer
   bool rawNextTurn = false;       // raw: handle finished transfers at the next loop turn
   bool rawLibraryOptions = false; // raw: the libcurl options Skiff sets on every request
   bool rawNoCookieEngine = false; // raw: those options but the private cookie engine
   bool sampleInFlight = false;    // sample the RSS when the most transfers are receiving
   int timeoutSeconds = 600;
};

struct Result {
   double wall = 0, user = 0, sys = 0; // seconds, from the first send to the last completion
   uint64_t requests = 0, bytes = 0;   // checked responses, body bytes in them
   uint64_t events = 0;                // socket callbacks into the client (0 = not counted)
   uint64_t connections = 0;           // connections the transfers opened (libcurl's count)
   long rssBeforeKb = 0;               // RSS just before the first send
   long rssInFlightKb = -1;            // RSS when the most transfers were receiving
   uint64_t inFlightAtSample = 0;      // how many that was
   long maxRssKb = 0;                  // peak RSS of the process
};

// Wall and CPU time of the measured section.  Under callgrind
// (--instr-atstart=no) only this section is instrumented.
class Meter {
public:
   void Start();
   void Stop(Result *result);
   bool running() const { return running_; }

private:
   bool running_ = false;
   double wall_ = 0, user_ = 0, sys_ = 0;
};

// What both clients keep of a run.  LoadOpen sets up the loop and the
// in-flight RSS sampler (and the PUT body); LoadRun is the measured
// section: the first `concurrency` sends through startOne, then the loop
// until the last completion stops it (started, finished and receiving are
// the client's to keep); LoadClose runs the loop dry and closes it.
struct Load {
   const Config *config = nullptr;
   uv_loop_t loop;
   uv_timer_t sampler;
   Meter meter;
   Result result;
   char *putData = nullptr;
   uint64_t started = 0, finished = 0, receiving = 0;
};
void LoadOpen(Load *load, const Config &config);
void LoadRun(Load *load, void (*startOne)());
// A request finished, before it is checked: the last one stops the meter
// (checking a 1 GiB body is not the client's work).
void LoadFinishing(Load *load);
// After a request was checked and freed: counts it, then sends the next
// one, or stops the loop after the last.
void LoadNext(Load *load, void (*startOne)());
void LoadClose(Load *load);

double NowSeconds();
long RssKb();
long MaxRssKb();
void RaiseFileLimit(uint64_t sockets);
[[noreturn]] void Fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Checks the body "ok N" of the upload sink: N (the request length the
// server read) covers the body and no more than a header's worth besides.
void CheckSinkReply(const char *body, size_t length, uint64_t putSize);
// A body of n bytes, no NUL among them, every page touched.
char *MakeBody(size_t n);

Result RunSkiff(const Config &config);
Result RunRaw(const Config &config);

} // namespace bench

#endif
