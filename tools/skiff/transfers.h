// The transfers of one run: their requests, outputs, progress and results.
//
// Every URL becomes one request, sent at once; the library holds at most
// --parallel-max of them and queues the rest first in, first out.  A
// request is freed as soon as it ends, which starts the next queued one
// and writes the cookie file.  Bodies go to disk from the receive
// progress procedure (the library keeps none of them in memory).
//
// A transfer that fails for a transient reason is tried again (--retry)
// with a new request after a wait, which joins the library's queue at its
// end; a retry asks for the bytes not yet written when it can.
#pragma once

#include <uv.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "checksum.h"
#include "display.h"
#include "options.h"
#include "skiff.h"

namespace skiff_cli {

enum class Outcome { Pending, Ok, HttpError, Failed, TimedOut, ChecksumMismatch, Interrupted };

class Manager;

struct Transfer {
   // Waiting: sent, queued by the library; Retrying: between two attempts.
   enum class Phase { Waiting, Running, Retrying, Done };

   Manager *manager = nullptr;
   size_t number = 0; // 1-based, in command-line order
   Job job;
   std::string label;    // short name for the progress lines
   std::string shownUrl; // the URL as printed: its password masked
   SkiffRequest *request = nullptr;
   SkiffSource *body = nullptr;
   uint64_t bodyLength = 0;
   Phase phase = Phase::Waiting;
   double startTime = 0;
   double endTime = 0;
   uint32_t attempts = 0; // requests sent so far

   // Output.
   int fd = -1;
   bool decided = false;              // the answer's status was looked at
   bool discard = false;              // not a 2xx answer: the body is not written
   uint64_t have = 0;                 // bytes of this body in the output (-C -, earlier attempts)
   uint64_t resumeFrom = 0;           // bytes this attempt asked to skip (0: all of the body)
   uint64_t resumeAt = 0;             // the offset of its range (resumeFrom, or after the -r start)
   uint64_t received = 0;             // body bytes of this run, every attempt
   uint64_t sent = 0;                 // body bytes handed to the library
   int64_t total = -1;                // expected size of the output, -1 if unknown
   uint64_t skip = 0;                 // head of the next delivery already written
   uv_poll_t *outputWait = nullptr;   // waits for a full output to drain
   uv_timer_t *outputStall = nullptr; // gives up on it
   std::unique_ptr<Digest> digest;    // of the output's bytes, with a checksum
   std::string actualChecksum;
   std::string tempPath;     // where the body goes until it is complete, when it
                             // replaces an existing file; empty: straight to the output
   bool claimed = false;     // --no-clobber: the output name is made and ours
   std::string validator;    // ETag or Last-Modified of the bytes written (If-Range)
   bool unvalidated = false; // the bytes written came with no validator
   bool appended = false;    // this attempt added to bytes already in the output
   bool restart = false;     // the file changed on the server: start again from 0
   uint32_t restarts = 0;

   // Retries and the rate limit of each transfer.
   uv_timer_t *retryTimer = nullptr;
   uv_timer_t *limitTimer = nullptr;        // resumes a transfer held to its own rate
   SkiffBandwidthGroup *ownGroup = nullptr; // its own rate, without a shared limit
   double limitStart = 0;
   uint64_t limitBytes = 0;

   // Result.
   Outcome outcome = Outcome::Pending;
   int32_t status = 0;
   SkiffErrorCode error = SKIFF_ERROR_NONE;
   std::string failure;      // what went wrong, when the tool ended the transfer
   std::string detail;       // the library's own words on a failed transfer
   uint32_t httpVersion = 0; // of the last response, 0 when none
   std::string note;         // something worth knowing about a success
   RateMeter meter;
   SkiffTransferTiming timing{}; // of the last attempt
   uint32_t connections = 0;     // opened for it, every attempt
   std::string effectiveUrl;     // of the last answer, after redirects
   std::string contentType;
   int64_t contentLength = -1; // Content-Length of the last answer: its size on the wire
};

// A short text for a library result code ("could not connect").
const char *errorText(SkiffErrorCode code);

// Runs of at most this many transfers get a line for each start and end,
// and a summary row for each; longer ones only for those that fail.
const size_t kChattyRun = 10;

class Manager {
public:
   Manager(uv_loop_t *loop, const Options &options, const std::vector<Job> &jobs, Display &display,
           SkiffCookieJar *jar, SkiffBandwidthGroup *group);
   ~Manager();
   Manager(const Manager &) = delete;
   Manager &operator=(const Manager &) = delete;

   // Creates and sends every request.
   void start();
   // Ends every transfer that is not done yet (SIGINT, SIGTERM).
   void interrupt();
   // Ends what the loop left unfinished (nothing more to wait for).
   void abandon();
   bool finished() const { return done_ == transfers_.size(); }
   bool interrupted() const { return interrupted_; }

   int exitCode() const;
   void printSummary() const;
   // The summary object of --json.
   void printJsonSummary() const;
   // Connections the run opened, every transfer and attempt.
   uint64_t connections() const;

   // Called by the library's procedures; not for other use.
   bool onReceive(Transfer &t, const char *data, size_t size);
   bool onSend(Transfer &t, uint64_t transferred);
   void onComplete(Transfer &t, SkiffResponse *response);
   const std::string &clientCert() const { return options_.clientCert; }
   const std::string &clientKey() const
   {
      return options_.clientKey.empty() ? options_.clientCert : options_.clientKey;
   }

private:
   void send(Transfer &t);
   void markRunning(Transfer &t);
   void promote();
   bool decide(Transfer &t);
   bool openOutput(Transfer &t, bool append);
   void fail(Transfer &t, Outcome outcome, const std::string &text);
   void waitForOutput(Transfer &t);
   void stopWaiting(Transfer &t);
   void finish(Transfer &t);
   void endAttempt(Transfer &t);
   bool retryWanted(Transfer &t, double *delay, std::string *why);
   void retryLater(Transfer &t, double delay, const std::string &why);
   void restartFromZero(Transfer &t, const char *why);
   void resetAttempt(Transfer &t);
   void settleOutput(Transfer &t);
   void printWriteOut(const Transfer &t) const;
   const std::string &writePath(const Transfer &t) const;
   int exitCodeOf(const Transfer &t) const;
   bool holdToOwnRate(Transfer &t, size_t written, size_t size);
   void verifyChecksum(Transfer &t);
   void printJson(const Transfer &t) const;
   void closeHandles();
   void redraw();
   void writeHeadersToStdout(Transfer &t);
   std::string describeEnd(const Transfer &t) const;
   uint64_t shownBytes(const Transfer &t) const;

   static void onTick(uv_timer_t *timer);
   static void onCancelTimer(uv_timer_t *timer);
   static void onOutputWritable(uv_poll_t *poll, int status, int events);
   static void onOutputStall(uv_timer_t *timer);
   static void onRetryTimer(uv_timer_t *timer);
   static void onLimitTimer(uv_timer_t *timer);

   uv_loop_t *loop_;
   const Options &options_;
   Display &display_;
   SkiffCookieJar *jar_;
   SkiffBandwidthGroup *group_;
   std::vector<std::unique_ptr<Transfer>> transfers_;
   std::deque<Transfer *> waiting_;   // sent and not started, in send order
   std::vector<Transfer *> toCancel_; // ended by the tool, request not yet cancelled
   size_t running_ = 0;
   size_t done_ = 0;
   bool interrupted_ = false;
   bool handlesClosed_ = false;
   bool chatty_ = true; // a line per start and end (see kChattyRun)
   double runStart_ = 0;
   std::mt19937_64 random_; // jitter of retry waits
   uv_timer_t tick_;
   uv_timer_t cancel_;
};

} // namespace skiff_cli
