// skiff_wintest - the library on Windows, through skiff.dll, driven by a
// select() host loop of this program's own.
//
//   skiff_wintest.exe HTTP_BASE HTTPS_BASE H2_BASE H2C_BASE CA_FILE OTHER_CA_FILE FILES_DIR
//
// HTTP_BASE is a plain server (http://127.0.0.1:PORT), HTTPS_BASE the same
// locations over TLS (https://localhost:PORT) with HTTP/1.1 only, H2_BASE
// over TLS that offers h2 by ALPN, both with a certificate issued by
// CA_FILE; OTHER_CA_FILE is a CA that did not issue it.  H2C_BASE speaks
// plain HTTP/2 only (h2c with prior knowledge).  FILES_DIR is the
// server's files folder, where the checks read what a compressed body
// must decode to.  The locations the server offers are listed in
// tests/windows/nginx.conf.in.
//
// One line per check, then "N passed, M failed"; the exit status is 1 when
// anything failed.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// Must stand before winsock2.h, which sizes fd_set from it when the header is read; Winsock's own
// default is 64. FD_SET quietly ignores a socket that no longer fits, so a watch beyond this
// number would simply never become ready.
#define FD_SETSIZE 256
#include <winsock2.h>
#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "skiff.h"

namespace {

// ---------------------------------------------------------------------
// Checks

int passed = 0;
int failed = 0;

// Counts the result and prints its line. The detail is printed only on failure, but its arguments
// are evaluated on every call, so they must be valid for a passing check and for a request that
// never completed.
void Check(bool ok, const char *name, const char *format = nullptr, ...)
{
   if (ok) {
      passed++;
      std::printf("ok   %s\n", name);
   } else {
      failed++;
      std::printf("FAIL %s", name);
      if (format != nullptr) {
         std::printf(": ");
         va_list args;
         va_start(args, format);
         std::vprintf(format, args);
         va_end(args);
      }
      std::printf("\n");
   }
   // Pushes the line out at once, so that the last finished check is on record if the process dies
   // in the next one.
   std::fflush(stdout);
}

// Microseconds from the performance counter. Whole seconds and the remainder are scaled apart,
// because multiplying the full counter by 1000000 could overflow 64 bits on a machine that has
// been up long. With a frequency of 10000000, a counter of 25000003 gives 2 * 1000000 plus 5000003
// * 1000000 / 10000000, which is 2500000.
uint64_t NowUs()
{
   static LARGE_INTEGER frequency = {};
   if (frequency.QuadPart == 0) {
      QueryPerformanceFrequency(&frequency);
   }
   LARGE_INTEGER counter;
   QueryPerformanceCounter(&counter);
   return static_cast<uint64_t>(counter.QuadPart / frequency.QuadPart * 1000000 +
                                counter.QuadPart % frequency.QuadPart * 1000000 /
                                   frequency.QuadPart);
}

double Seconds(uint64_t us)
{
   return static_cast<double>(us) / 1e6;
}

// ---------------------------------------------------------------------
// The host loop: registrations keyed by (class set, flags, callback,
// client data, kind).  One-shot timers are gone once fired; periodic
// timers and socket watches stay until removed.  Callbacks run only from
// Run, each turn over a snapshot of what was due when the turn began, so
// a timer registered by a callback (delay 0 included) fires at a later
// turn, and a registration removed before its turn never fires.

class HostLoop {
public:
   // One registration. The first five fields are its identity; info is not part of it. An entry
   // whose live is false is ignored everywhere and deleted at the end of a turn. due is in NowUs()
   // time and stays 0 for a socket watch.
   struct Entry {
      uint32_t classSet;
      uint32_t flags;
      SkiffPollCallback callback;
      void *clientData;
      uint32_t kind;
      int64_t info; // period of a timer, socket of a watch
      uint64_t due;
      bool live;
   };

   // Returns 0 when the registration is taken and -1 when it breaks the contract. A timer's info
   // is its delay or period in microseconds, 0 or more; a watch asks for either readable or
   // writable, never both in one registration. It may be called from inside a callback, in the
   // middle of Turn.
   int32_t Register(uint32_t classSet, uint32_t flags, SkiffPollCallback callback, void *clientData,
                    uint32_t kind, int64_t info, void *lock)
   {
      bool timer = kind == SKIFF_POLL_TIMER &&
                   (flags == SKIFF_POLL_ONESHOT || flags == SKIFF_POLL_PERIODIC) && info >= 0;
      bool socket = kind == SKIFF_POLL_SOCKET &&
                    (flags == SKIFF_POLL_SOCKET_READABLE || flags == SKIFF_POLL_SOCKET_WRITABLE) &&
                    static_cast<SOCKET>(info) != INVALID_SOCKET;
      // A refusal is also counted in violations, so it fails the run at the end of main even if
      // the library copes with the -1.
      if (classSet != SKIFF_POLL_CLASS_DEFAULT || lock != nullptr || callback == nullptr ||
          (!timer && !socket)) {
         Violation("bad registration: class %u flags 0x%x kind %u info %lld", classSet, flags, kind,
                   static_cast<long long>(info));
         return -1;
      }
      // The same identity again replaces the earlier registration.
      Entry *old = Find(classSet, flags, callback, clientData, kind);
      // Because info is left out of the identity, a timer registered again with another delay
      // takes over from the old one, and so does a watch on a different socket with the same
      // flags, callback and client data. The old entry is only marked, since Turn may still hold a
      // pointer to it.
      if (old != nullptr) {
         old->live = false;
      }
      // A delay of 0 is due at once, yet it waits for a later turn when registered from a
      // callback, because the list of ready entries was made before the callbacks began.
      std::unique_ptr<Entry> entry(new Entry{classSet, flags, callback, clientData, kind, info,
                                             timer ? NowUs() + static_cast<uint64_t>(info) : 0,
                                             true});
      entries.push_back(std::move(entry));
      return 0;
   }

   // Marks the entry dead and leaves the deletion to Turn, so a callback may remove any
   // registration, its own included. Removing something that is not registered does nothing and is
   // not counted as a violation.
   void Remove(uint32_t classSet, uint32_t flags, SkiffPollCallback callback, void *clientData,
               uint32_t kind)
   {
      Entry *entry = Find(classSet, flags, callback, clientData, kind);
      if (entry != nullptr) {
         entry->live = false;
      }
   }

   // Turns the loop until done() holds or limitUs have passed; true when
   // done() held.  perTurn (if any) runs after every turn.
   bool Run(const std::function<bool()> &done, uint64_t limitUs,
            const std::function<void()> &perTurn = nullptr)
   {
      uint64_t end = NowUs() + limitUs;
      // done() is asked before the clock, so a completion in the last turn still counts and a
      // condition that already holds succeeds with any limit. With a done() that is always false,
      // this serves as a pause during which timers and sockets are still handled.
      while (!done()) {
         if (NowUs() >= end) {
            return false;
         }
         Turn(end);
         if (perTurn) {
            perTurn();
         }
      }
      return true;
   }

   // Counts live entries only: removed ones stay in the list until the next turn ends, and the
   // checks call this straight after a shutdown, with no turn in between.
   size_t Count() const
   {
      size_t n = 0;
      for (const auto &entry : entries) {
         n += entry->live ? 1 : 0;
      }
      return n;
   }

   size_t CountKind(uint32_t kind) const
   {
      size_t n = 0;
      for (const auto &entry : entries) {
         n += entry->live && entry->kind == kind ? 1 : 0;
      }
      return n;
   }

   // Broken registrations and failed select() calls over the whole run; main expects 0.
   int violations = 0;
   // OnSent reads this to tell a completion that came from a host callback from one that came out
   // of some other call.
   int inCallback = 0; // depth of callbacks running

private:
   void Violation(const char *format, ...)
   {
      violations++;
      std::printf("     host loop: ");
      va_list args;
      va_start(args, format);
      std::vprintf(format, args);
      va_end(args);
      std::printf("\n");
   }

   // Skips dead entries. As Register kills the old entry before it adds a new one, at most one
   // live entry matches an identity.
   Entry *Find(uint32_t classSet, uint32_t flags, SkiffPollCallback callback, void *clientData,
               uint32_t kind)
   {
      for (auto &entry : entries) {
         if (entry->live && entry->classSet == classSet && entry->flags == flags &&
             entry->callback == callback && entry->clientData == clientData &&
             entry->kind == kind) {
            return entry.get();
         }
      }
      return nullptr;
   }

   // One turn: collect the sockets and the nearest deadline, wait, list what is ready, run those
   // callbacks, then delete dead entries. No entry is deleted before the last step, which keeps
   // the raw pointers in the ready list valid while callbacks register and remove.
   void Turn(uint64_t end)
   {
      fd_set readable, writable, failed;
      FD_ZERO(&readable);
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      uint64_t now = NowUs();
      // Waits at most 100 ms, and not past the end of the Run: with 40 ms left the wake time is
      // end, with 5 s left it is now + 100000. An earlier timer shortens it further below.
      uint64_t wake = end < now + 100000 ? end : now + 100000;
      // Winsock's select() fails when all three sets are empty, so a turn with timers alone has to
      // use Sleep instead.
      bool sockets = false;
      for (const auto &entry : entries) {
         if (!entry->live) {
            continue;
         }
         SOCKET s = static_cast<SOCKET>(entry->info);
         if (entry->kind == SKIFF_POLL_TIMER) {
            wake = entry->due < wake ? entry->due : wake;
         } else if (entry->flags == SKIFF_POLL_SOCKET_READABLE) {
            FD_SET(s, &readable);
            sockets = true;
         } else {
            // A connect that fails shows in the exception set only.
            FD_SET(s, &writable);
            FD_SET(s, &failed);
            sockets = true;
         }
      }
      // The values are unsigned: a timer that is already overdue has to give 0 here, as a plain
      // subtraction would wrap to a huge wait. A wait of 0 makes select() a mere poll.
      uint64_t wait = wake > now ? wake - now : 0;
      if (sockets) {
         timeval tv;
         tv.tv_sec = static_cast<long>(wait / 1000000);
         tv.tv_usec = static_cast<long>(wait % 1000000);
         // Winsock ignores the first argument. On success the sets are cut down to the ready
         // sockets; after an error they can't be relied on, so they are emptied below and no watch
         // counts as ready, while due timers still run in this turn.
         if (select(0, &readable, &writable, &failed, &tv) == SOCKET_ERROR) {
            int error = WSAGetLastError();
            DropDeadSockets(error);
            FD_ZERO(&readable);
            FD_ZERO(&writable);
            FD_ZERO(&failed);
         }
      } else if (wait > 0) {
         // Rounded up to whole milliseconds: 1 us sleeps 1 ms and 1500 us sleeps 2 ms. Rounding
         // down would turn a short wait into Sleep(0), and the loop would spin until the timer was
         // due.
         Sleep(static_cast<DWORD>((wait + 999) / 1000));
      }

      // Read again after the wait, so timers that came due meanwhile run in this turn. This one
      // value serves the whole turn, however long its callbacks take.
      now = NowUs();
      // Pointers to the entries, not to the vector's slots: a callback that registers may make the
      // vector reallocate, but the entries themselves don't move.
      std::vector<Entry *> ready;
      for (const auto &entry : entries) {
         if (!entry->live) {
            continue;
         }
         SOCKET s = static_cast<SOCKET>(entry->info);
         if (entry->kind == SKIFF_POLL_TIMER) {
            if (entry->due <= now) {
               ready.push_back(entry.get());
            }
         } else if (entry->flags == SKIFF_POLL_SOCKET_READABLE
                       ? FD_ISSET(s, &readable) != 0
                       : FD_ISSET(s, &writable) != 0 || FD_ISSET(s, &failed) != 0) {
            ready.push_back(entry.get());
         }
      }
      for (Entry *entry : ready) {
         // An entry replaced by a new registration of the same identity is dead too, so its old
         // callback is not run with outdated settings.
         if (!entry->live) {
            continue; // removed by an earlier callback of this turn
         }
         if (entry->kind == SKIFF_POLL_TIMER) {
            if (entry->flags == SKIFF_POLL_ONESHOT) {
               // Marked before the callback runs, so that the callback finds its own timer already
               // gone: registering it again makes a fresh entry and the counts don't include the
               // fired one.
               entry->live = false;
            } else {
               uint64_t period = static_cast<uint64_t>(entry->info);
               // The next time is counted from this turn, not from the missed deadline, so a late
               // loop doesn't fire several times to catch up. A timer of 2 s due at 10.00 s and
               // served at 10.03 s is next due at 12.03 s. A period of 0 is taken as 1 us.
               entry->due = now + (period > 0 ? period : 1);
            }
         }
         inCallback++;
         entry->callback(entry->clientData);
         inCallback--;
      }
      // Records go only here, outside every callback.
      std::vector<std::unique_ptr<Entry>> kept;
      for (auto &entry : entries) {
         if (entry->live) {
            kept.push_back(std::move(entry));
         }
      }
      // Puts the survivors in place in their old order, including those registered during this
      // turn. The dead entries are destroyed with the swapped-out vector when this function
      // returns.
      entries.swap(kept);
   }

   // select() failed: a watched socket that is no longer a socket is a
   // watch the library failed to remove before the socket was closed.
   void DropDeadSockets(int error)
   {
      int dropped = 0;
      for (auto &entry : entries) {
         if (!entry->live || entry->kind != SKIFF_POLL_SOCKET) {
            continue;
         }
         int type = 0;
         int length = sizeof type;
         // SO_TYPE can be read from a socket in any state, connected or not, so a failure here
         // tells that the handle itself is no longer a socket.
         if (getsockopt(static_cast<SOCKET>(entry->info), SOL_SOCKET, SO_TYPE,
                        reinterpret_cast<char *>(&type), &length) == SOCKET_ERROR) {
            entry->live = false;
            dropped++;
         }
      }
      // Adds one violation for each failed select(), not for each dropped watch, and so fails the
      // final contract check in main.
      Violation("select failed with %d; %d watch(es) on closed sockets dropped", error, dropped);
      // With nothing dropped the next turn passes the same sets to select() and may fail at once
      // again; the pause keeps that from becoming a busy loop until Run reaches its limit.
      if (dropped == 0) {
         Sleep(10);
      }
   }

   // In order of registration. Register adds to it, Remove only marks, and the end of Turn is the
   // one place that takes entries out.
   std::vector<std::unique_ptr<Entry>> entries;
};

// Global because the two procedures below get no pointer of the host's own: their clientData
// belongs to the callback being registered.
HostLoop loop;

int32_t SKIFF_CALL RegisterProc(uint32_t classSet, uint32_t flags, SkiffPollCallback callback,
                                void *clientData, uint32_t kind, int64_t info, void *lock)
{
   return loop.Register(classSet, flags, callback, clientData, kind, info, lock);
}

void SKIFF_CALL RemoveProc(uint32_t classSet, uint32_t flags, SkiffPollCallback callback,
                           void *clientData, uint32_t kind)
{
   loop.Remove(classSet, flags, callback, clientData, kind);
}

// ---------------------------------------------------------------------
// Requests and their completions

int completionsInsideCalls = 0;
int duplicateCompletions = 0;
// Numbers completions across the whole run and is never reset; a check that looks at order must
// first note where it stands.
int completionSerial = 0;
// True while a send or a cancel of this program is on the stack. A completion that arrives then
// came from inside the library call and not from the loop.
bool insideExportedCall = false;

// The result of one request, whose address goes to the library as client data. It must stay in
// place until the request has completed or been freed. It owns the response and frees it when it
// goes, so pass it by reference: a copy would free the same response a second time.
struct Outcome {
   bool done = false;
   SkiffResponse *response = nullptr;
   uint64_t sentAt = 0;
   uint64_t doneAt = 0;
   int order = 0;

   ~Outcome() { Skiff_FreeResponse(response); }
   // Meaningful only after completion. For a request that was sent and hasn't completed, doneAt is
   // 0 and the unsigned difference wraps to an enormous value, so an upper limit on the time fails
   // as it should.
   uint64_t Elapsed() const { return doneAt - sentAt; }
   // With no response this gives 9999 and Status() gives -1, so a request that never completed is
   // told apart from a delivered failure, whose status may be 0.
   SkiffErrorCode Error() const { return response != nullptr ? response->errorCode : 9999u; }
   uint64_t Size() const { return response != nullptr ? response->contentSize : 0; }
   uint32_t Version() const { return response != nullptr ? response->httpVersion : 0; }
   int32_t Status() const { return response != nullptr ? response->responseCode : -1; }
   // Ends at the first zero byte of the body. It suits text; for compressed data compare Size()
   // bytes of response->content instead, as CheckDecompression does.
   std::string Content() const
   {
      return response != nullptr && response->content != nullptr ? response->content : "";
   }
   std::string Url() const
   {
      return response != nullptr && response->effectiveURL != nullptr ? response->effectiveURL : "";
   }
};

void SKIFF_CALL OnSent(SkiffRequest * /*request*/, SkiffResponse *response, void *clientData)
{
   Outcome *outcome = static_cast<Outcome *>(clientData);
   // A completion is in order only when a loop callback is running and no send or cancel is on the
   // stack. Violations are counted here and judged once, at the end of main.
   if (insideExportedCall || loop.inCallback == 0) {
      completionsInsideCalls++;
   }
   // The first result stays. The extra response is freed here, because the Outcome has room to own
   // only one.
   if (outcome->done) {
      duplicateCompletions++;
      Skiff_FreeResponse(response);
      return;
   }
   outcome->done = true;
   outcome->response = response;
   outcome->doneAt = NowUs();
   // Starts at 1, which leaves 0 in order to mean that the request has not completed.
   outcome->order = ++completionSerial;
}

// The time is taken before the call, so Elapsed() includes the work done inside it. The flag is up
// exactly as long as the library call lasts, which lets OnSent notice a completion delivered too
// early.
bool Send(SkiffRequest *request, Outcome *outcome)
{
   outcome->sentAt = NowUs();
   insideExportedCall = true;
   bool ok = Skiff_SendRequest(request, OnSent, outcome);
   insideExportedCall = false;
   return ok;
}

// Sends one request and turns the loop until its completion (or the
// limit); the request is freed.
void Fetch(SkiffRequest *request, Outcome *outcome, uint64_t limitUs = 10000000)
{
   // Lets callers pass the result of a create call directly: when that failed, the Outcome stays
   // undone and the caller's check fails.
   if (request == nullptr) {
      return;
   }
   if (Send(request, outcome)) {
      // The result of Run is dropped; callers look at done instead.
      loop.Run([&] { return outcome->done; }, limitUs);
   }
   // Freed after a timeout as well, while the caller's Outcome still exists. The caller must not
   // touch the request afterwards; checks that need its headers, state or timing use Send and free
   // it themselves.
   Skiff_FreeRequest(request);
}

// The text is cut to 255 characters, so a long URL may lose its end. The byte count comes from
// Content() and stops at a zero byte in the body.
std::string Describe(const Outcome &o)
{
   char text[256];
   std::snprintf(text, sizeof text, "done %d, error %u, status %d, %u bytes, url \"%s\"",
                 o.done ? 1 : 0, static_cast<unsigned>(o.Error()), static_cast<int>(o.Status()),
                 static_cast<unsigned>(o.Content().size()), o.Url().c_str());
   return text;
}

void SKIFF_CALL LogToStdout(int level, const char *message, void * /*clientData*/)
{
   std::printf("     skiff log %d: %s", level, message);
   // Adds a newline only where the message lacks one, an empty message included, so the next
   // check's line starts in the first column.
   size_t n = std::strlen(message);
   if (n == 0 || message[n - 1] != '\n') {
      std::printf("\n");
   }
}

std::string httpBase, httpsBase, h2Base, h2cBase, caFile, otherCaFile;

// Compares the start of each header line without regard to case, so "Content-Encoding:" finds the
// header with any value. A null request has no headers and gives false. Call it before the request
// is freed.
bool HasHeader(SkiffRequest *request, const char *prefix)
{
   uint32_t count = request != nullptr ? Skiff_GetNumResponseHeaders(request) : 0;
   for (uint32_t i = 0; i < count; i++) {
      const char *line = Skiff_GetResponseHeader(request, i);
      if (line != nullptr && _strnicmp(line, prefix, std::strlen(prefix)) == 0) {
         return true;
      }
   }
   return false;
}

// Opened in binary mode, since text mode would change line ends and the sizes would no longer
// match what the server sends. A file that can't be opened gives an empty string, not an error.
std::string ReadFile(const std::string &path)
{
   std::string text;
   FILE *f = std::fopen(path.c_str(), "rb");
   if (f != nullptr) {
      char chunk[4096];
      size_t n;
      while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
         text.append(chunk, n);
      }
      std::fclose(f);
   }
   return text;
}

// ---------------------------------------------------------------------
// The checks, one group per behaviour

void CheckPlainResponses()
{
   struct Case {
      const char *name;
      const char *path;
      int32_t status;
      const char *content;   // nullptr: not compared
      const char *finalPath; // the effective URL's path
   } cases[] = {
      {"GET 200 with its body", "/hello", 200, "hello from skiff\n", "/hello"},
      {"GET 404 is a delivered response", "/missing", 404, nullptr, "/missing"},
      {"GET follows a redirect to its effective URL", "/redirect", 200, "hello from skiff\n",
       "/hello"},
   };
   for (const Case &c : cases) {
      Outcome o;
      SkiffRequest *request =
         Skiff_CreateRequest((httpBase + c.path).c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
      Fetch(request, &o);
      // A 404 has to arrive with SKIFF_ERROR_NONE: the error tells about the transfer, the status
      // about the server's answer. The URL is compared whole, so a request that isn't redirected
      // must report the very URL it was given.
      bool ok = o.done && o.Error() == SKIFF_ERROR_NONE && o.Status() == c.status &&
                (c.content == nullptr || o.Content() == c.content) &&
                o.Url() == httpBase + c.finalPath;
      Check(ok, c.name, "%s", Describe(o).c_str());
   }

   // Every socket gets its send buffer set, and TCP_NODELAY on request: a
   // failing socket option would fail the request.
   Outcome nodelay;
   Fetch(Skiff_CreateRequestEx((httpBase + "/hello").c_str(), SKIFF_METHOD_GET,
                               SKIFF_REQUEST_TCP_NODELAY, nullptr, nullptr, nullptr, nullptr,
                               nullptr),
         &nodelay);
   Check(nodelay.done && nodelay.Error() == SKIFF_ERROR_NONE && nodelay.Status() == 200,
         "GET with TCP_NODELAY on its socket", "%s", Describe(nodelay).c_str());

   // Response headers stay with the request until it is freed.
   Outcome o;
   SkiffRequest *request =
      Skiff_CreateRequest((httpBase + "/hello").c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
   // Uses Send and its own loop run, as Fetch would free the request before its headers could be
   // read.
   bool sent = request != nullptr && Send(request, &o);
   if (sent) {
      loop.Run([&] { return o.done; }, 10000000);
   }
   bool found = false;
   uint32_t count = request != nullptr ? Skiff_GetNumResponseHeaders(request) : 0;
   for (uint32_t i = 0; i < count; i++) {
      const char *line = Skiff_GetResponseHeader(request, i);
      // The 18 characters cover all of "Content-Length: 17", and 17 is the length of "hello from
      // skiff\n" with its newline. The comparison respects case.
      found = found || (line != nullptr && std::strncmp(line, "Content-Length: 17", 18) == 0);
   }
   int32_t code = 0;
   bool gotCode = request != nullptr && Skiff_GetResponseCode(request, &code);
   // The last condition asks for the header just past the end, at index count, which must give
   // null.
   Check(sent && o.done && found && gotCode && code == 200 &&
            Skiff_GetResponseHeader(request, count) == nullptr,
         "response headers and code readable from the request", "%u headers, code %d",
         static_cast<unsigned>(count), static_cast<int>(code));
   Skiff_FreeRequest(request);
}

void CheckPostEcho()
{
   std::string large;
   // Numbered lines make every part of the body different, so a piece that is lost, repeated or
   // out of order shows in the comparison. The body ends with the first line that reaches 40000
   // bytes, a little over the target.
   for (int i = 0; large.size() < 40000; i++) {
      large += "line " + std::to_string(i) + " of the body\n";
   }
   struct Case {
      const char *name;
      std::string body;
   } cases[] = {
      {"POST short body echoed", "ping=1&pong=2"},
      {"POST 40 kB body echoed", large},
   };
   for (const Case &c : cases) {
      Outcome o;
      SkiffRequest *request =
         Skiff_CreateRequest((httpBase + "/echo").c_str(), SKIFF_METHOD_POST, nullptr,
                             "Content-Type: text/plain", c.body.c_str());
      Fetch(request, &o);
      Check(o.done && o.Error() == SKIFF_ERROR_NONE && o.Status() == 200 && o.Content() == c.body,
            c.name, "%s, sent %u bytes", Describe(o).c_str(), static_cast<unsigned>(c.body.size()));
   }
}

// Cancels a request while the server holds back its answer, then checks that the state changes at
// once, that no completion follows and that the socket watch is withdrawn.
void CheckCancel()
{
   Outcome o;
   SkiffRequest *request =
      Skiff_CreateRequest((httpBase + "/stall").c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
   bool sent = request != nullptr && Send(request, &o);
   SkiffRequestState state = SKIFF_STATE_IDLE;
   // Let the request go out and wait for its answer a while.
   loop.Run([] { return false; }, 500000);
   // Proves that the request was really under way before the cancel; otherwise the check would
   // pass for a request that had never started.
   bool started = sent && Skiff_GetState(request, &state) && state != SKIFF_STATE_IDLE &&
                  state != SKIFF_STATE_DONE;
   // Raised by hand, as Send does, so that a completion delivered from within the cancel is
   // counted as one inside a call.
   insideExportedCall = true;
   Skiff_CancelRequest(request);
   insideExportedCall = false;
   // Read before any further turn: the cancel itself must bring the request to the done state. The
   // 1.5 s of turns that follow give an unwanted completion time to show up.
   bool stateOk =
      request != nullptr && Skiff_GetState(request, &state) && state == SKIFF_STATE_DONE;
   loop.Run([] { return false; }, 1500000);
   Check(started && stateOk && !o.done, "cancel stops a started request without a completion",
         "started %d, state %u, completed %d", started ? 1 : 0, static_cast<unsigned>(state),
         o.done ? 1 : 0);
   // Must come before the Outcome leaves scope, since the library holds its address. The watch
   // count below is taken without another turn, so the watch has to be gone when the free returns.
   Skiff_FreeRequest(request);
   Check(loop.CountKind(SKIFF_POLL_SOCKET) == 0, "no socket watch left after cancel and free",
         "%u left", static_cast<unsigned>(loop.CountKind(SKIFF_POLL_SOCKET)));
}

// An inactivity limit ends a request that stalls: before any answer, or
// halfway through the body.  A limit on a state the request never reaches
// leaves it alone.
void CheckInactivityTimeout()
{
   const uint32_t beforeAnswer[] = {SKIFF_STATE_SENDING, SKIFF_STATE_WAITING,
                                    SKIFF_STATE_RECEIVING};
   const uint32_t waiting[] = {SKIFF_STATE_WAITING};
   const uint32_t receiving[] = {SKIFF_STATE_RECEIVING};
   struct Case {
      const char *name;
      SkiffMethod method;
      const char *path;
      const uint32_t *states;
      size_t numStates;
      bool ends;
   } cases[] = {
      {"inactivity limit ends a request with no answer: error 51", SKIFF_METHOD_GET, "/stall",
       beforeAnswer, 3, true},
      {"waiting limit ends a POST whose body went out: error 51", SKIFF_METHOD_POST, "/stall",
       waiting, 1, true},
      {"inactivity limit ends a body that stops halfway: error 51", SKIFF_METHOD_GET, "/trickle",
       receiving, 1, true},
      {"a receiving limit leaves a request with no answer alone", SKIFF_METHOD_GET, "/stall",
       receiving, 1, false},
   };
   for (const Case &c : cases) {
      Outcome o;
      SkiffRequest *request = Skiff_CreateRequest((httpBase + c.path).c_str(), c.method, nullptr,
                                                  nullptr, "body of the request");
      // Sets the same limit of 1 second for each listed state; a state left out has no limit set
      // by this check.
      for (size_t i = 0; request != nullptr && i < c.numStates; i++) {
         Skiff_SetInactivityTimeout(request, c.states[i], 1);
      }
      // A one-second limit, checked every two seconds by the library.
      Fetch(request, &o, c.ends ? 10000000 : 4500000);
      // The lower bound allows a little slack under the 1 s limit. With a check every 2 s the end
      // is expected within about 3 s, so 6 s leaves room for a slow machine. The case that must
      // not end gets 4.5 s, long enough for two such checks to pass over it.
      bool ok = c.ends ? o.done && o.Error() == SKIFF_ERROR_INACTIVITY_TIMEOUT &&
                            o.Elapsed() >= 900000 && o.Elapsed() < 6000000
                       : !o.done;
      Check(ok, c.name, "%s after %.2f s", Describe(o).c_str(),
            o.done ? Seconds(o.Elapsed()) : -1.0);
   }
}

void CheckBandwidthLimit()
{
   const size_t size = 192 * 1024;
   const uint64_t limit = 64 * 1024;
   std::string url = httpBase + "/files/big.bin";

   Outcome unlimited;
   Fetch(Skiff_CreateRequest(url.c_str(), SKIFF_METHOD_GET, nullptr, nullptr, ""), &unlimited);
   // An unlimited download must stay under 1.5 s, while the limited one below must take at least
   // 1.8 s. The ranges don't overlap, so one speed can't satisfy both checks. The size is taken
   // from Content(), which needs big.bin to hold no zero byte.
   Check(unlimited.done && unlimited.Status() == 200 && unlimited.Content().size() == size &&
            unlimited.Elapsed() < 1500000,
         "unlimited download of 192 kB is quick", "%s in %.2f s", Describe(unlimited).c_str(),
         Seconds(unlimited.Elapsed()));

   Outcome slow;
   SkiffBandwidthGroup *group = Skiff_CreateBandwidthGroup(0, limit);
   SkiffRequest *request = Skiff_CreateRequest(url.c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
   bool added = request != nullptr && Skiff_AddRequestToBandwidthGroup(group, request);
   Fetch(request, &slow, 20000000);
   // Deleted only after Fetch has freed the request, so the group exists for the whole transfer.
   Skiff_DeleteBandwidthGroup(group);
   // 3 s at the limit; a first burst may come in before the limit bites.
   double took = Seconds(slow.Elapsed());
   // 192 kB at 64 kB/s is 3 s; the lower bound allows for the first burst and the upper one for a
   // busy machine. Fetch waits up to 20 s, so a transfer that is merely too slow is reported with
   // its real time.
   Check(added && slow.done && slow.Status() == 200 && slow.Content().size() == size &&
            took >= 1.8 && took <= 9.0,
         "download limit of 64 kB/s stretches 192 kB to about 3 s", "%s in %.2f s",
         Describe(slow).c_str(), took);
}

void CheckHttps()
{
   Outcome good;
   Fetch(Skiff_CreateRequestWithSSL((httpsBase + "/hello").c_str(), SKIFF_METHOD_GET, nullptr,
                                    nullptr, "", caFile.c_str(), nullptr),
         &good);
   Check(good.done && good.Error() == SKIFF_ERROR_NONE && good.Status() == 200 &&
            good.Content() == "hello from skiff\n",
         "HTTPS GET verified against the CA file", "%s", Describe(good).c_str());

   Outcome post;
   Fetch(Skiff_CreateRequestWithSSL((httpsBase + "/echo").c_str(), SKIFF_METHOD_POST, nullptr,
                                    "Content-Type: text/plain", "over tls", caFile.c_str(),
                                    nullptr),
         &post);
   Check(post.done && post.Error() == SKIFF_ERROR_NONE && post.Content() == "over tls",
         "HTTPS POST body echoed", "%s", Describe(post).c_str());

   Outcome bad;
   Fetch(Skiff_CreateRequestWithSSL((httpsBase + "/hello").c_str(), SKIFF_METHOD_GET, nullptr,
                                    nullptr, "", otherCaFile.c_str(), nullptr),
         &bad);
   // The handshake may be reported under either of two errors. The status must be 0, not -1: a
   // response has to arrive, but one without any HTTP answer in it.
   Check(bad.done &&
            (bad.Error() == SKIFF_ERROR_SSL_SECURITY ||
             bad.Error() == SKIFF_ERROR_SSL_CONNECT_ERROR) &&
            bad.Status() == 0,
         "HTTPS refused when another CA is given", "%s", Describe(bad).c_str());
}

// The cap: at most two requests held, the others wait first-in
// first-out; a queued request can be cancelled.
void CheckCapAndQueue()
{
   // Needs a library started with a cap of two, as main does just before the call. Requests 0 and
   // 1 start, 2 and 3 queue, and 4 is cancelled while it waits.
   const int count = 5;
   // The serial goes on from earlier checks. If it stands at 40 here, completions 41 to 44 become
   // 1 to 4 after the subtraction below.
   const int base = completionSerial;
   Outcome outcomes[count];
   SkiffRequest *requests[count] = {};
   bool sent = true;
   for (int i = 0; i < count; i++) {
      requests[i] =
         Skiff_CreateRequest((httpBase + "/slow").c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
      sent = sent && requests[i] != nullptr && Send(requests[i], &outcomes[i]);
   }
   Check(sent, "five sends accepted with a cap of two");
   if (!sent) {
      for (SkiffRequest *request : requests) {
         Skiff_FreeRequest(request);
      }
      return;
   }
   // Counts requests that have started and not finished. Freed requests are null in the array, and
   // this needs Skiff_GetState to return false for them, as state has no value otherwise.
   auto active = [&] {
      int n = 0;
      for (SkiffRequest *request : requests) {
         SkiffRequestState state;
         if (Skiff_GetState(request, &state) && state != SKIFF_STATE_IDLE &&
             state != SKIFF_STATE_DONE) {
            n++;
         }
      }
      return n;
   };
   // Starts as done, so that a failed Skiff_GetState can't pass for an idle request.
   SkiffRequestState queuedState = SKIFF_STATE_DONE;
   Skiff_GetState(requests[2], &queuedState);
   // No turn of the loop has run since the sends, so the cap must already hold when
   // Skiff_SendRequest returns.
   Check(active() == 2 && queuedState == SKIFF_STATE_IDLE,
         "two requests start, the third waits idle", "%d active, third in state %u", active(),
         static_cast<unsigned>(queuedState));

   // The last in the queue goes, so the loops below look at the first count - 1 requests only and
   // the run can finish without it.
   Skiff_CancelRequest(requests[4]);
   int maxActive = 0;
   auto allDone = [&] {
      for (int i = 0; i < count - 1; i++) {
         if (!outcomes[i].done) {
            return false;
         }
      }
      return true;
   };
   // A completed request keeps its place under the cap until it is freed,
   // so each one is freed as soon as it completes.
   bool finished = loop.Run(allDone, 15000000, [&] {
      // Sampled before the completed requests are freed, after every turn. The free runs from here
      // and not from OnSent, so no request is freed inside its own completion; the null keeps it
      // from being freed again.
      int n = active();
      maxActive = n > maxActive ? n : maxActive;
      for (int i = 0; i < count - 1; i++) {
         if (outcomes[i].done && requests[i] != nullptr) {
            Skiff_FreeRequest(requests[i]);
            requests[i] = nullptr;
         }
      }
   });
   // Goes on for 300 ms after the four are done, so that a late completion of the cancelled
   // request would be seen by its check below.
   loop.Run([] { return false; }, 300000);
   bool allOk = finished;
   for (int i = 0; i < count - 1; i++) {
      allOk = allOk && outcomes[i].Status() == 200 && outcomes[i].Content() == "slow\n";
   }
   Check(allOk, "four queued requests complete with 200", "finished %d", finished ? 1 : 0);
   Check(maxActive <= 2, "never more than two requests active", "%d active at once", maxActive);
   int order[count];
   for (int i = 0; i < count; i++) {
      order[i] = outcomes[i].done ? outcomes[i].order - base : 0;
   }
   // Each answer takes half a second: the queued pair ends a wave later.
   bool fifo = order[0] >= 1 && order[0] <= 2 && order[1] >= 1 && order[1] <= 2 && order[2] >= 3 &&
               order[3] >= 3 && outcomes[2].doneAt >= outcomes[0].doneAt + 400000;
   // Within a pair either order will do: 2 1 4 3 passes, 1 3 2 4 does not. The 400 ms between the
   // first and the third completion are a little less than the half second of an answer, to allow
   // for timing jitter.
   Check(finished && fifo, "queued requests run after the first two",
         "completion order %d %d %d %d", order[0], order[1], order[2], order[3]);
   Check(!outcomes[4].done, "a cancelled queued request never completes");
   // Frees the cancelled request and, if the run timed out, those still unfinished, all before the
   // outcomes they point to are destroyed.
   for (SkiffRequest *request : requests) {
      Skiff_FreeRequest(request);
   }
}

// Decoding of compressed bodies: gzip as nginx compresses it, brotli and
// zstd as stored by their tools, each asked for by name and by "" (every
// decoder libcurl has); without asking, the body arrives as sent.
void CheckDecompression(const std::string &filesDir)
{
   const std::string original = ReadFile(filesDir + "\\text.txt");
   const std::string stored[] = {ReadFile(filesDir + "\\br\\text.txt"),
                                 ReadFile(filesDir + "\\zstd\\text.txt")};
   // Guards the cases below: a missing file reads as empty, and a plain copy in a compressed
   // folder would make decoded and undecoded bodies look alike. Stored files under a quarter of
   // the original rule both out.
   Check(original.size() > 50000 && !stored[0].empty() && !stored[1].empty() &&
            stored[0].size() < original.size() / 4 && stored[1].size() < original.size() / 4,
         "the compressed fixtures", "%u bytes, br %u, zstd %u",
         static_cast<unsigned>(original.size()), static_cast<unsigned>(stored[0].size()),
         static_cast<unsigned>(stored[1].size()));
   struct Case {
      const char *name;
      const char *path;
      const char *encodings; // nullptr: none asked for
      const char *header;    // the Content-Encoding expected, nullptr: none
      const std::string *body;
   } cases[] = {
      {"gzip from nginx decoded when asked for by name", "/gzip/text.txt", "gzip",
       "Content-Encoding: gzip", &original},
      {"gzip from nginx decoded with every decoder offered", "/gzip/text.txt", "",
       "Content-Encoding: gzip", &original},
      {"gzip decoded from a list that names br first", "/gzip/text.txt", "br, gzip;q=0.5",
       "Content-Encoding: gzip", &original},
      {"nothing asked for: nginx sends the text as it is", "/gzip/text.txt", nullptr, nullptr,
       &original},
      {"brotli decoded", "/br/text.txt", "br", "Content-Encoding: br", &original},
      {"brotli decoded with every decoder offered", "/br/text.txt", "", "Content-Encoding: br",
       &original},
      {"brotli not asked for: delivered as sent", "/br/text.txt", nullptr, "Content-Encoding: br",
       &stored[0]},
      {"zstd decoded", "/zstd/text.txt", "zstd", "Content-Encoding: zstd", &original},
      {"zstd decoded with every decoder offered", "/zstd/text.txt", "", "Content-Encoding: zstd",
       &original},
      {"zstd not asked for: delivered as sent", "/zstd/text.txt", nullptr, "Content-Encoding: zstd",
       &stored[1]},
   };
   for (const Case &c : cases) {
      Outcome o;
      SkiffRequest *request =
         Skiff_CreateRequest((httpBase + c.path).c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
      // A null list is passed on too, so the cases that ask for nothing also go through this call
      // and need it to succeed.
      bool set = request != nullptr && Skiff_SetAcceptEncoding(request, c.encodings);
      bool sent = set && Send(request, &o);
      if (sent) {
         loop.Run([&] { return o.done; }, 10000000);
      }
      // The Content-Encoding header is expected even when the body has been decoded; it tells what
      // the server sent, not what the content now is.
      bool header = c.header != nullptr ? HasHeader(request, c.header)
                                        : !HasHeader(request, "Content-Encoding:");
      // Compared by size and bytes, because an undecoded brotli or zstd body may contain zero
      // bytes, where Content() would stop.
      bool body = o.response != nullptr && o.Size() == c.body->size() &&
                  std::memcmp(o.response->content, c.body->data(), c.body->size()) == 0;
      Check(sent && o.done && o.Error() == SKIFF_ERROR_NONE && o.Status() == 200 && header && body,
            c.name, "%s, %u bytes for %u, encoding header %s", Describe(o).c_str(),
            static_cast<unsigned>(o.Size()), static_cast<unsigned>(c.body->size()),
            header ? "as expected" : "not as expected");
      Skiff_FreeRequest(request);
   }

   // "" offers every decoder of the DLL's libcurl.
   Outcome offered;
   SkiffRequest *request = Skiff_CreateRequest((httpBase + "/accept-encoding").c_str(),
                                               SKIFF_METHOD_GET, nullptr, nullptr, "");
   if (request != nullptr && Skiff_SetAcceptEncoding(request, "")) {
      Fetch(request, &offered);
   } else {
      // Fetch frees the request itself, so only the path that skips it has to do so here.
      Skiff_FreeRequest(request);
   }
   std::string list = offered.Content();
   bool all = true;
   // Looks for each name anywhere in the body of the answer, so neither their order nor further
   // encodings matter.
   for (const char *encoding : {"deflate", "gzip", "br", "zstd"}) {
      all = all && list.find(encoding) != std::string::npos;
   }
   Check(offered.done && all, "\"\" offers deflate, gzip, br and zstd", "offered \"%s\"",
         list.c_str());
}

// HTTP/2 over TLS by ALPN, and over plain http with prior knowledge: what
// is asked for and what is reported.
void CheckHttp2Versions()
{
   struct Case {
      const char *name;
      const std::string *base;
      SkiffHttpVersion ask;
      uint32_t used; // 0: the request fails
   } cases[] = {
      {"h2 by ALPN by default, HTTP/2 reported", &h2Base, SKIFF_HTTP_VERSION_DEFAULT,
       SKIFF_HTTP_VERSION_2},
      {"h2 by ALPN when HTTP/2 is asked for", &h2Base, SKIFF_HTTP_VERSION_2, SKIFF_HTTP_VERSION_2},
      {"HTTP/1.1 asked for from an h2 server", &h2Base, SKIFF_HTTP_VERSION_1_1,
       SKIFF_HTTP_VERSION_1_1},
      {"HTTP/2 asked for from a server without h2: HTTP/1.1", &httpsBase, SKIFF_HTTP_VERSION_2,
       SKIFF_HTTP_VERSION_1_1},
      {"h2c with prior knowledge, HTTP/2 reported", &h2cBase, SKIFF_HTTP_VERSION_2_PRIOR_KNOWLEDGE,
       SKIFF_HTTP_VERSION_2},
      {"prior knowledge to an HTTP/1.1 server fails", &httpBase,
       SKIFF_HTTP_VERSION_2_PRIOR_KNOWLEDGE, 0},
   };
   for (const Case &c : cases) {
      Outcome o;
      // The scheme of the base decides how the request is made: an https one needs the CA file for
      // the server's certificate to be accepted.
      SkiffRequest *request =
         c.base->compare(0, 8, "https://") == 0
            ? Skiff_CreateRequestWithSSL((*c.base + "/protocol").c_str(), SKIFF_METHOD_GET, nullptr,
                                         nullptr, "", caFile.c_str(), nullptr)
            : Skiff_CreateRequest((*c.base + "/protocol").c_str(), SKIFF_METHOD_GET, nullptr,
                                  nullptr, "");
      // The version is set before the request is sent. A refused setting fails the case through
      // set below, and the request is then freed without being sent.
      bool set = request != nullptr && Skiff_SetHttpVersion(request, c.ask);
      if (set) {
         Fetch(request, &o);
      } else {
         Skiff_FreeRequest(request);
      }
      // nginx names the protocol it served the request with.
      const char *served = c.used == SKIFF_HTTP_VERSION_2 ? "HTTP/2.0" : "HTTP/1.1";
      // A failing case still has to complete, with an error and version 0. For the others both
      // ends must agree: the version the library reports and the protocol name in the server's
      // body.
      bool ok = c.used == 0 ? o.done && o.Error() != SKIFF_ERROR_NONE && o.Version() == 0
                            : o.done && o.Error() == SKIFF_ERROR_NONE && o.Status() == 200 &&
                                 o.Version() == c.used && o.Content() == served;
      Check(set && ok, c.name, "%s, version %u, served over \"%s\"", Describe(o).c_str(),
            static_cast<unsigned>(o.Version()), o.Content().c_str());
   }
}

// Several requests in flight at once to an h2 server, each waiting for a
// connection that can carry them all: one connection, all over HTTP/2.
// Over HTTP/1.1 five requests at once would need five connections.
void CheckHttp2Multiplexing()
{
   const int count = 5;
   Outcome outcomes[count];
   SkiffRequest *requests[count] = {};
   bool sent = true;
   for (int i = 0; i < count; i++) {
      requests[i] = Skiff_CreateRequestWithSSL((h2Base + "/slow").c_str(), SKIFF_METHOD_GET,
                                               nullptr, nullptr, "", caFile.c_str(), nullptr);
      if (requests[i] != nullptr) {
         // Set before the first send, so that later requests wait for the connection being opened
         // instead of opening their own.
         Skiff_SetMultiplexWait(requests[i], true);
      }
      // Once one request fails to be made or sent, the later ones are not sent, and the loop below
      // isn't run at all.
      sent = sent && requests[i] != nullptr && Send(requests[i], &outcomes[i]);
   }
   auto allDone = [&] {
      for (const Outcome &o : outcomes) {
         if (!o.done) {
            return false;
         }
      }
      return true;
   };
   bool finished = sent && loop.Run(allDone, 20000000);
   uint32_t connections = 0;
   int good = 0;
   for (int i = 0; i < count; i++) {
      SkiffTransferTiming timing = {};
      if (requests[i] != nullptr && Skiff_GetTransferTiming(requests[i], &timing, sizeof timing)) {
         // Each request reports the connections it opened itself. When they share one, the sum is
         // 1, for example 1 0 0 0 0; with one each it would be 5.
         connections += timing.newConnections;
      }
      good += outcomes[i].Error() == SKIFF_ERROR_NONE && outcomes[i].Status() == 200 &&
              outcomes[i].Version() == SKIFF_HTTP_VERSION_2 && outcomes[i].Content() == "slow\n";
      // Freed only now, since the timing is read from the request, and before the outcomes go out
      // of scope.
      Skiff_FreeRequest(requests[i]);
   }
   Check(finished && good == count, "five requests at once to an h2 server, all over HTTP/2",
         "finished %d, %d good, first: %s", finished ? 1 : 0, good, Describe(outcomes[0]).c_str());
   Check(finished && connections == 1, "the five streams share one connection",
         "%u connections opened", static_cast<unsigned>(connections));
}

// Body sources that cannot go back.  A PUT whose source has no rewind,
// answered with a 307 after its whole body went out: libcurl must send the
// body again and cannot, so the request ends with an error, once.  A
// source whose rewind at the start of the request frees the request: the
// request ends there, at most once, never with success, and the program
// goes on.
struct OneWaySource {
   std::string body;
   size_t position = 0;
   // The request that the rewind is to free, or null for a rewind that frees nothing.
   SkiffRequest *freeFromRewind = nullptr;
   int rewinds = 0;
};

// Copies what fits and moves on; position never passes the end, so the subtraction can't wrap. For
// a body of 20000 bytes and a buffer of 16384 the calls return 16384, 3616 and then 0, which ends
// the body.
size_t SKIFF_CALL OneWayRead(void *data, void *buffer, size_t size, size_t nmemb)
{
   OneWaySource *source = static_cast<OneWaySource *>(data);
   size_t n = size * nmemb < source->body.size() - source->position
                 ? size * nmemb
                 : source->body.size() - source->position;
   std::memcpy(buffer, source->body.data() + source->position, n);
   source->position += n;
   return n;
}

bool SKIFF_CALL FreeingRewind(void *data)
{
   OneWaySource *source = static_cast<OneWaySource *>(data);
   source->rewinds++;
   SkiffRequest *request = source->freeFromRewind;
   // Cleared before the free, so that another rewind, even one during the free, can't free the
   // same request twice.
   source->freeFromRewind = nullptr;
   Skiff_FreeRequest(request);
   // The source and its state belong to the check and outlive the request, so they may still be
   // used after it is gone. The rewind then reports success, leaving the library to notice by
   // itself that the request has ended.
   source->position = 0;
   return true;
}

size_t SKIFF_CALL OneWayLength(void *data)
{
   // The length of the whole body, whatever has been read of it so far.
   return static_cast<OneWaySource *>(data)->body.size();
}

void CheckSourcesThatCannotGoBack()
{
   const SkiffSourceOps noRewind = {OneWayRead, nullptr, OneWayLength, nullptr};
   OneWaySource state;
   state.body = std::string(20000, 'p');
   SkiffSource *source = Skiff_AllocSource(&noRewind, &state);
   Outcome o;
   SkiffRequest *request = Skiff_CreateRequestEx((httpBase + "/307").c_str(), SKIFF_METHOD_PUT, 0,
                                                 nullptr, nullptr, source, nullptr, nullptr);
   bool sent = request != nullptr && Send(request, &o);
   if (sent) {
      loop.Run([&] { return o.done; }, 10000000);
      loop.Run([] { return false; }, 300000); // room for a second completion
   }
   Check(sent && o.done && o.Error() != SKIFF_ERROR_NONE,
         "a PUT without rewind redirected by a 307 ends with an error", "%s", Describe(o).c_str());
   // The request goes before its source, and the source before the state it points to.
   Skiff_FreeRequest(request);
   Skiff_FreeSource(source);

   const SkiffSourceOps freeing = {OneWayRead, FreeingRewind, OneWayLength, nullptr};
   OneWaySource state2;
   state2.body = "a body";
   source = Skiff_AllocSource(&freeing, &state2);
   Outcome gone;
   request = Skiff_CreateRequestEx((httpBase + "/echo").c_str(), SKIFF_METHOD_PUT, 0, nullptr,
                                   nullptr, source, nullptr, nullptr);
   // The request isn't known until it is created from the source, so it is filled in afterwards,
   // but before the send, which may already call the rewind.
   state2.freeFromRewind = request;
   bool accepted = request != nullptr && Send(request, &gone);
   // Runs the full second whether or not a completion comes, because both outcomes are allowed.
   // The request isn't freed here: its rewind has done that.
   loop.Run([] { return false; }, 1000000);
   // Exactly one rewind shows that the free really took place. The result of the send is only
   // printed, as it may be either.
   Check(state2.rewinds == 1 && (!gone.done || gone.Error() != SKIFF_ERROR_NONE),
         "a request freed by its source's rewind at its start ends, never with success",
         "send %d, %d rewinds, %s", accepted ? 1 : 0, state2.rewinds, Describe(gone).c_str());
   Skiff_FreeSource(source);
   Check(loop.CountKind(SKIFF_POLL_SOCKET) == 0,
         "no socket watch left by the sources that cannot go back", "%u left",
         static_cast<unsigned>(loop.CountKind(SKIFF_POLL_SOCKET)));
}

// The registrations are counted without another turn, so the library must remove them all before
// Skiff_Shutdown returns. Each group ends with this, and the next Skiff_Init depends on it, as a
// second initialisation is refused while one is active.
void CheckShutdownLeavesNothing(const char *name)
{
   Skiff_Shutdown();
   Check(!Skiff_IsInited() && loop.Count() == 0, name, "%u registrations left",
         static_cast<unsigned>(loop.Count()));
}

} // namespace

int main(int argc, char **argv)
{
   // The program name and seven arguments. Exit status 2 means that the checks could not be run,
   // apart from 1 for checks that failed.
   if (argc != 8) {
      std::fprintf(stderr,
                   "usage: %s HTTP_BASE HTTPS_BASE H2_BASE H2C_BASE CA_FILE OTHER_CA_FILE "
                   "FILES_DIR\n",
                   argv[0]);
      return 2;
   }
   httpBase = argv[1];
   httpsBase = argv[2];
   h2Base = argv[3];
   h2cBase = argv[4];
   caFile = argv[5];
   otherCaFile = argv[6];
   const std::string filesDir = argv[7];
   std::setvbuf(stdout, nullptr, _IONBF, 0);

   WSADATA wsa;
   // The host loop calls select() and getsockopt() itself, so this program needs its own start of
   // Winsock. The matching WSACleanup comes after the library's global cleanup.
   if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
      std::fprintf(stderr, "WSAStartup failed\n");
      return 2;
   }
   // Set before the global initialisation, so that messages from there on are seen.
   Skiff_SetLogProc(LogToStdout, nullptr);
   Check(Skiff_GlobalInit(), "global initialisation");

   bool inited = Skiff_Init(RegisterProc, RemoveProc);
   Check(inited && Skiff_IsInited() && !Skiff_Init(RegisterProc, RemoveProc),
         "initialisation, and a second one refused");
   // Each group runs only if its initialisation succeeded; a failed one is counted and the program
   // goes on to the next.
   if (inited) {
      CheckPlainResponses();
      CheckPostEcho();
      CheckCancel();
      CheckInactivityTimeout();
      CheckBandwidthLimit();
      CheckHttps();
      CheckShutdownLeavesNothing("shutdown withdraws every host registration");
   }

   // A fresh library: no connection to the h2 server is open yet.
   inited = Skiff_Init(RegisterProc, RemoveProc);
   Check(inited, "initialisation for HTTP/2 and decoding");
   if (inited) {
      CheckHttp2Multiplexing();
      CheckHttp2Versions();
      CheckDecompression(filesDir);
      CheckShutdownLeavesNothing("shutdown after HTTP/2 withdraws every registration");
   }

   inited = Skiff_InitEx(RegisterProc, RemoveProc, 2);
   Check(inited, "initialisation with a cap of two");
   if (inited) {
      CheckCapAndQueue();
      CheckShutdownLeavesNothing("shutdown after the queue withdraws every registration");
   }

   // Last: a fault here could take the process down.
   inited = Skiff_Init(RegisterProc, RemoveProc);
   Check(inited, "initialisation for the sources that cannot go back");
   if (inited) {
      CheckSourcesThatCannotGoBack();
      CheckShutdownLeavesNothing("shutdown after the sources withdraws every registration");
   }
   Skiff_GlobalCleanup();

   // The three counters have gathered over every group, so they are judged once, after the last
   // shutdown and the global cleanup.
   Check(loop.violations == 0, "registrations kept to the host contract", "%d violations",
         loop.violations);
   Check(completionsInsideCalls == 0 && duplicateCompletions == 0,
         "completions only from host callbacks, once each", "%d inside calls, %d duplicates",
         completionsInsideCalls, duplicateCompletions);
   WSACleanup();

   std::printf("%d passed, %d failed\n", passed, failed);
   return failed == 0 ? 0 : 1;
}
