// A bounded soak of the library on a libuv loop against a local nginx:
// N requests, at most K held by the library at once (Skiff_InitEx cap K)
// and K more waiting in its queue; a mix of GET, HEAD, POST, ranges and
// missing files with known bodies, and answers the server thinks over for
// up to a few seconds (under inactivity limits); requests cancelled right after their
// send and others cancelled and freed from inside the completions of
// their neighbours.  At the end every request that was not cancelled has
// completed exactly once with the right status and bytes, no cancelled
// one ever completed, the host holds nothing after shutdown, and the
// resident memory after the warm-up grew by less than the allowed share.
//
//   skiff_soak [--requests N] [--inflight K] [--seed S] [--timeout SECONDS]
//              [--rss-growth-percent P]   (0 turns the memory check off)
//
// Exit status 0 when every check held.
#include <uv.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nginx_server.h"
#include "skiff.h"
#include "skiff_uv.h"
#include "test_bodies.h"

namespace {

// Has to give the same text for the same size and seed: the body of a POST is not kept, and Check
// builds it a second time from postSize and postSeed to compare it with the echo. Submit hands the
// text over through c_str(), so a NUL inside it would cut the request's body short.
std::string BodyOf(size_t size, uint32_t seed)
{
   return skiff_test::PrintableBody(size, seed);
}

// Reads the VmRSS line that Linux keeps for the process. Returns -1 when the file or the line is
// absent; the baseline then never rises above zero, and Run counts that as a failure unless the
// memory check is off.
long ResidentKiB()
{
   std::ifstream status("/proc/self/status");
   std::string line;
   while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) {
         // Skips the six characters of "VmRSS:"; strtol passes over the blanks and stops at the
         // unit.
         return std::strtol(line.c_str() + 6, nullptr, 10);
      }
   }
   return -1;
}

// Tenths of a second as nginx reads a delay: "1.5".
std::string ThinkText(uint32_t tenths)
{
   // 5 gives "0.5" and 35 gives "3.5". The server sends the argument back in its answer, so Submit
   // and Check must both format it here.
   return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// The index is also the file's name under /f/ and the seed of its text. Two places depend on the
// order: PACED takes index 7 for its 64 KiB, and RANGE falls back on the last entry, which must
// not be empty.
const size_t kFileSizes[] = {0,     1,     100,    1000,   4096,   10000,
                             32768, 65536, 100000, 200000, 300000, 500000};
constexpr size_t kFileCount = sizeof kFileSizes / sizeof kFileSizes[0];

// kKindNames and perKind are indexed by these values, so a new kind goes before KIND_COUNT and
// needs its name at the same position.
enum Kind { GET, HEAD, RANGE, POST, MISSING, PACED, THINK, KIND_COUNT };
const char *const kKindNames[] = {"GET", "HEAD", "RANGE", "POST", "MISSING", "PACED", "THINK"};

// What one request asks for, which is all Check needs to work out the right answer, and what
// became of it. The record's address travels through the library as client data, so a record must
// not move once its request is sent.
struct Record {
   Kind kind = GET;
   uint32_t file = 0;
   int64_t rangeStart = 0;
   int64_t rangeSize = 0; // 0: to the end
   uint32_t postSeed = 0;
   size_t postSize = 0;
   uint32_t thinkTenths = 0; // the server waits this long before it answers
   SkiffRequest *request = nullptr;
   // SIZE_MAX while the request is not outstanding; otherwise outstanding[slot] is this record.
   size_t slot = SIZE_MAX; // index in the outstanding list
   int calls = 0;
   bool cancelled = false;
};

struct Soak {
   // OnSent gets the Record as its client data and finds the Soak through this pointer, so it must
   // be set before the first send.
   static Soak *instance;
   size_t total = 20000;
   uint32_t inflight = 500;
   uint32_t seed = 1;
   int timeoutSeconds = 600;
   double rssGrowthPercent = 5.0;

   std::unique_ptr<skiff_test::Nginx> nginx;
   std::vector<std::string> files;
   std::vector<Record> records;
   // In no particular order, since Forget fills a gap with the last entry.
   std::vector<Record *> outstanding;
   std::mt19937 random;
   size_t submitted = 0;
   // Counts refused sends too, so that Finished can still come true after one.
   size_t completed = 0;
   size_t cancelled = 0;
   size_t failures = 0;
   size_t perKind[KIND_COUNT] = {};
   // Stays negative until the first tick that finds a tenth of the requests done.
   long baselineKiB = -1;
   long peakKiB = 0;
   std::chrono::steady_clock::time_point start;
   uv_loop_t loop;
   uv_timer_t ticker;

   // Counts every failure but prints only the first 20. The number printed is the record's
   // distance from the start of records, so r must be an element of that vector and not a copy.
   void Fail(const Record &r, const std::string &what)
   {
      if (failures++ < 20) {
         fprintf(stderr, "soak: request %zu (%s, file %u): %s\n",
                 static_cast<size_t>(&r - records.data()), kKindNames[r.kind], r.file,
                 what.c_str());
      }
   }
   bool Finished() const { return completed + cancelled == total; }

   // Draws the request's kind by percentage: 30 THINK, 30 GET, 7 HEAD, 11 RANGE, 14 POST, 4
   // MISSING and 4 PACED. OnSent draws from the same generator between submissions, so with one
   // seed the later plans still depend on the order in which requests complete.
   void Plan(Record &r)
   {
      uint32_t pick = random() % 100;
      r.file = random() % kFileCount;
      if (pick < 30) {
         r.kind = THINK;
         // 0.5 to 3.5 seconds, well inside the ten-second limits that Submit sets.
         r.thinkTenths = 5 + random() % 31;
      } else if (pick < 60) {
         r.kind = GET;
      } else if (pick < 67) {
         r.kind = HEAD;
      } else if (pick < 78) {
         r.kind = RANGE;
         size_t size = kFileSizes[r.file];
         // An empty file has no byte to start a range at, and the modulo below would divide by
         // zero.
         if (size == 0) {
            r.file = kFileCount - 1;
            size = kFileSizes[r.file];
         }
         // The start lies inside the file, so at least one byte follows it. With size 100 and
         // start 90, the range size is drawn from 1 to 10 and cannot run past the end; one time in
         // four it is 0, for an open range.
         r.rangeStart = static_cast<int64_t>(random() % size);
         r.rangeSize =
            random() % 4 == 0 ? 0 : 1 + static_cast<int64_t>(random() % (size - r.rangeStart));
      } else if (pick < 92) {
         r.kind = POST;
         r.postSeed = random();
         r.postSize = random() % 4 == 0 ? 0 : random() % 70000;
      } else if (pick < 96) {
         r.kind = MISSING;
      } else {
         r.kind = PACED;
         r.file = 7; // 64 KiB at 256 KiB/s: a quarter of a second
      }
   }

   void Submit()
   {
      Record &r = records[submitted++];
      Plan(r);
      std::string path = "/f/" + std::to_string(r.file) + ".txt";
      SkiffMethod method = SKIFF_METHOD_GET;
      std::string body;
      switch (r.kind) {
      case HEAD:
         method = SKIFF_METHOD_HEAD;
         break;
      case POST:
         method = SKIFF_METHOD_POST;
         path = "/echo";
         body = BodyOf(r.postSize, r.postSeed);
         break;
      case MISSING:
         path = "/missing/" + std::to_string(r.file);
         break;
      case PACED:
         path = "/paced/" + std::to_string(r.file) + ".txt";
         break;
      case THINK:
         path = "/think?s=" + ThinkText(r.thinkTenths);
         break;
      default:
         break;
      }
      r.request =
         Skiff_CreateRequest(nginx->url(path).c_str(), method, nullptr, nullptr, body.c_str());
      if (r.kind == RANGE) {
         Skiff_AppendRangeRequestHeader(r.request, r.rangeStart, r.rangeSize);
      }
      if (r.kind == THINK) {
         // Limits beyond the longest wait: their checks run while it lasts.
         for (uint32_t state : {SKIFF_STATE_SENDING, SKIFF_STATE_WAITING, SKIFF_STATE_RECEIVING}) {
            Skiff_SetInactivityTimeout(r.request, state, 10);
         }
      } else if (random() % 4 == 0) {
         Skiff_SetInactivityTimeout(r.request, SKIFF_STATE_RECEIVING, 120);
      }
      perKind[r.kind]++;
      // A refused request gets no callback to free it or count it, so both happen here. It has not
      // entered the outstanding list yet.
      if (!Skiff_SendRequest(r.request, OnSent, &r)) {
         Fail(r, "Skiff_SendRequest refused the request");
         Skiff_FreeRequest(r.request);
         r.request = nullptr;
         completed++;
         return;
      }
      // Set before the possible Cancel below, whose Forget indexes the list with it. For the same
      // reason OnSent must not run before Skiff_SendRequest has returned.
      r.slot = outstanding.size();
      outstanding.push_back(&r);
      if (random() % 50 == 0) {
         Cancel(r); // running or still queued
      }
   }

   // Removes in constant time by moving the last entry into the gap: with five entries, forgetting
   // slot 1 puts the entry of slot 4 there and gives it slot 1. The slot of r is cleared last,
   // because r may itself be the last entry.
   void Forget(Record &r)
   {
      Record *last = outstanding.back();
      outstanding[r.slot] = last;
      last->slot = r.slot;
      outstanding.pop_back();
      r.slot = SIZE_MAX;
   }

   // The request must be outstanding. Its state is read before it is freed, and the cancelled mark
   // stays on the record so that OnSent can report a completion that arrives all the same. No
   // replacement is submitted here; the loops that call Submit see the shorter list.
   void Cancel(Record &r)
   {
      Skiff_CancelRequest(r.request);
      SkiffRequestState state;
      if (!Skiff_GetState(r.request, &state) || state != SKIFF_STATE_DONE) {
         Fail(r, "not done after Skiff_CancelRequest");
      }
      Skiff_FreeRequest(r.request);
      r.request = nullptr;
      r.cancelled = true;
      Forget(r);
      cancelled++;
   }

   // Works out the status and body that the plan calls for and compares them at the end. It needs
   // both the request and the response alive, so OnSent calls it before freeing either.
   void Check(Record &r, SkiffRequest *request, const SkiffResponse *response)
   {
      if (response->errorCode != SKIFF_ERROR_NONE) {
         Fail(r, "error code " + std::to_string(response->errorCode));
         return;
      }
      std::string content = response->content;
      const std::string &file = files[r.file];
      int32_t status = 200;
      std::string expected;
      switch (r.kind) {
      case GET:
      case PACED:
         expected = file;
         break;
      // The length announced is that of the file, while the body must be empty, so expected stays
      // empty.
      case HEAD: {
         SkiffRecvContentInfo info;
         Skiff_GetRecvContentInfo(request, &info);
         if (info.contentLength != static_cast<int64_t>(file.size())) {
            Fail(r, "HEAD Content-Length " + std::to_string(info.contentLength));
         }
         break;
      }
      case RANGE: {
         status = 206;
         // npos makes substr run to the end of the file, as an open range does.
         size_t length = r.rangeSize > 0 ? static_cast<size_t>(r.rangeSize) : std::string::npos;
         expected = file.substr(static_cast<size_t>(r.rangeStart), length);
         SkiffRecvContentInfo info;
         Skiff_GetRecvContentInfo(request, &info);
         // rangeEnd is the last byte itself, hence the minus one: 10 bytes from 90 of a 100-byte
         // file are 90 to 99, with a total of 100.
         if (info.rangeStart != r.rangeStart ||
             info.rangeEnd != r.rangeStart + static_cast<int64_t>(expected.size()) - 1 ||
             info.totalLength != static_cast<int64_t>(file.size())) {
            Fail(r, "Content-Range does not match the range asked for");
         }
         break;
      }
      case POST:
         expected = BodyOf(r.postSize, r.postSeed);
         break;
      case THINK:
         expected = "thought " + ThinkText(r.thinkTenths);
         break;
      case MISSING:
         status = 404;
         // Makes the body comparison below hold by itself; only the status and the "404" in the
         // page are tested.
         expected = content; // nginx's error page
         if (content.find("404") == std::string::npos) {
            Fail(r, "no error page");
         }
         break;
      default:
         break;
      }
      if (response->responseCode != status) {
         Fail(r, "status " + std::to_string(response->responseCode));
      } else if (content != expected) {
         Fail(r, "body of " + std::to_string(content.size()) + " bytes, expected " +
                    std::to_string(expected.size()));
      }
   }

   static void SKIFF_CALL OnSent(SkiffRequest *request, SkiffResponse *response, void *data)
   {
      Soak *self = instance;
      Record *r = static_cast<Record *>(data);
      // The count is raised even on the bad paths, so Run sees repeated calls. After a completion
      // or a cancel r->request is null, which no longer matches the request passed in.
      if (r->calls++ != 0 || r->cancelled || r->request != request) {
         self->Fail(*r, "completed twice, after its cancel or for another request");
         Skiff_FreeResponse(response);
         return;
      }
      self->Check(*r, request, response);
      Skiff_FreeResponse(response);
      Skiff_FreeRequest(request);
      r->request = nullptr;
      // Taken off the list before a neighbour is picked, so the request just freed cannot be
      // chosen for the cancel.
      self->Forget(*r);
      self->completed++;
      // Now and then a neighbour goes: cancelled and freed from in here.
      if (!self->outstanding.empty() && self->random() % 50 == 0) {
         self->Cancel(*self->outstanding[self->random() % self->outstanding.size()]);
      }
      // Tops the list up to twice the cap: with 500 in flight, 1000 are outstanding, half of them
      // queued. It is a loop because the neighbour's cancel leaves a second gap and Submit may
      // cancel what it has just sent.
      while (self->submitted < self->total && self->outstanding.size() < 2 * self->inflight) {
         self->Submit();
      }
   }

   static void Tick(uv_timer_t *timer)
   {
      Soak *self = static_cast<Soak *>(timer->data);
      long rss = ResidentKiB();
      size_t done = self->completed + self->cancelled;
      // With 20000 requests the baseline is taken at the first tick that finds 2000 done.
      // Cancelled ones count as well.
      if (self->baselineKiB < 0 && done >= self->total / 10) {
         self->baselineKiB = rss; // warmed up: every pool and buffer has its size
      }
      if (self->baselineKiB >= 0 && rss > self->peakKiB) {
         self->peakKiB = rss;
      }
      double seconds =
         std::chrono::duration<double>(std::chrono::steady_clock::now() - self->start).count();
      static double lastReport = 0;
      if (seconds - lastReport >= 10 || self->Finished()) {
         lastReport = seconds;
         printf("soak: %6.1f s  %zu/%zu done (%zu cancelled), %zu outstanding, RSS %ld KiB\n",
                seconds, done, self->total, self->cancelled, self->outstanding.size(), rss);
         fflush(stdout);
      }
      // uv_stop makes uv_run return in Run, also when requests are still outstanding at the time
      // limit; Run tells the two cases apart by Finished.
      if (self->Finished() || seconds > self->timeoutSeconds) {
         uv_timer_stop(timer);
         uv_stop(&self->loop);
      }
   }

   int Run()
   {
      skiff_test::NginxConfig config;
      // /paced/ serves the files of /f/, so Check compares both with the same text. /think answers
      // with echo -n, as a newline at the end would not match "thought 1.5".
      config.echoModule()
         .location("location = /echo { echo_read_request_body; echo_request_body; }")
         .location("location /paced/ { alias {{docroot}}/f/; limit_rate 256k; }")
         .location("location /missing/ { return 404; }")
         .location("location = /think { echo_sleep $arg_s; echo -n \"thought $arg_s\"; }");
      for (size_t i = 0; i < kFileCount; i++) {
         files.push_back(BodyOf(kFileSizes[i], static_cast<uint32_t>(i)));
         config.file("f/" + std::to_string(i) + ".txt", files.back());
      }
      nginx = std::make_unique<skiff_test::Nginx>(config);
      // Sized once, before any send: growing the vector later would move the records whose
      // addresses the library and the outstanding list hold.
      records.resize(total);
      outstanding.reserve(2 * inflight + 1);
      random.seed(seed);

      uv_loop_init(&loop);
      // The cap alone bounds what runs: every held request may run at once
      // to the one origin (30 % of them wait seconds for their answer).
      if (!SkiffUv_Attach(&loop) || !Skiff_InitEx(SkiffUv_Register, SkiffUv_Remove, inflight) ||
          !Skiff_SetMaxOriginConnections(inflight)) {
         fprintf(stderr, "soak: cannot initialise the library on the loop\n");
         return 1;
      }
      start = std::chrono::steady_clock::now();
      uv_timer_init(&loop, &ticker);
      ticker.data = this;
      uv_timer_start(&ticker, Tick, 1000, 1000);
      // Only the first fill happens here; from then on each completion submits the next requests
      // from OnSent.
      while (submitted < total && outstanding.size() < 2 * inflight) {
         Submit();
      }
      uv_run(&loop, UV_RUN_DEFAULT);
      // Measured before the shutdown, so that it compares with a baseline also taken while the
      // library was up.
      long finalKiB = ResidentKiB();
      double seconds =
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

      bool finished = Finished();
      for (const Record &r : records) {
         // Records from here on were never sent, which happens when time runs out.
         if (&r - records.data() >= static_cast<ptrdiff_t>(submitted)) {
            break;
         }
         // After a time-out the requests still outstanding rightly have no call, so the count is
         // checked only on a finished run.
         if (!r.cancelled && r.calls != 1 && finished) {
            Fail(r, "completed " + std::to_string(r.calls) + " times");
         }
      }
      Skiff_Shutdown();
      // Read after the shutdown, which should have withdrawn every registration, and before the
      // adapter is detached.
      size_t left = SkiffUv_RegistrationCount();
      uv_close(reinterpret_cast<uv_handle_t *>(&ticker), nullptr);
      SkiffUv_Detach();
      uv_loop_close(&loop);
      nginx.reset();

      printf("soak: %zu requests (", total);
      for (int k = 0; k < KIND_COUNT; k++) {
         printf("%s%s %zu", k ? ", " : "", kKindNames[k], perKind[k]);
      }
      printf(") at %u in flight in %.1f s (%.0f per second): %zu completed, %zu cancelled\n",
             inflight, seconds, static_cast<double>(total) / seconds, completed, cancelled);
      double growth = baselineKiB > 0 ? 100.0 * static_cast<double>(finalKiB - baselineKiB) /
                                           static_cast<double>(baselineKiB)
                                      : 0.0;
      printf("soak: RSS after warm-up %ld KiB, peak %ld KiB, at the end %ld KiB (%+.2f%%)\n",
             baselineKiB, peakKiB, finalKiB, growth);
      if (!finished) {
         fprintf(stderr, "soak: not finished after %d s\n", timeoutSeconds);
         failures++;
      }
      if (left != 0) {
         fprintf(stderr, "soak: %zu host registrations left after shutdown\n", left);
         failures++;
      }
      // A run without a baseline fails too, as when time ran out before a tenth was done. Growth
      // from 20000 to 20800 KiB is 4 % and passes the default limit of 5; exactly 5 % fails.
      if (rssGrowthPercent > 0 && (baselineKiB <= 0 || growth >= rssGrowthPercent)) {
         fprintf(stderr, "soak: resident memory grew by %.2f%% (limit %.1f%%)\n", growth,
                 rssGrowthPercent);
         failures++;
      }
      printf("soak: %s (%zu failures)\n", failures == 0 ? "PASSED" : "FAILED", failures);
      return failures == 0 ? 0 : 1;
   }
};

Soak *Soak::instance = nullptr;

} // namespace

int main(int argc, char **argv)
{
   Soak soak;
   Soak::instance = &soak;
   for (int i = 1; i + 1 < argc; i += 2) {
      std::string option = argv[i];
      const char *value = argv[i + 1];
      if (option == "--requests") {
         soak.total = std::strtoull(value, nullptr, 10);
      } else if (option == "--inflight") {
         soak.inflight = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
      } else if (option == "--seed") {
         soak.seed = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
      } else if (option == "--timeout") {
         soak.timeoutSeconds = std::atoi(value);
      } else if (option == "--rss-growth-percent") {
         soak.rssGrowthPercent = std::atof(value);
      } else {
         fprintf(stderr, "soak: unknown option %s\n", option.c_str());
         return 2;
      }
   }
   // Text that is not a number parses as 0 and is caught here as well. With no requests allowed in
   // flight, nothing would ever be submitted and the run would last until its time limit.
   if (soak.total == 0 || soak.inflight == 0) {
      fprintf(stderr, "soak: --requests and --inflight must be positive\n");
      return 2;
   }
   return soak.Run();
}
