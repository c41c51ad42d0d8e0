/*
 * Plays scripted byte-level server behaviour to clients over real TCP connections. A Script is a
 * list of steps; the acceptor thread gives each new connection an index, copies the script for
 * that index and starts a worker thread, where run() carries out the steps through a Session.
 * Workers record requests, raw input and errors under mutex_, which the query methods also take,
 * and changed_ wakes the waitFor... methods. Sockets are non-blocking and waiting goes through
 * waitFor, which also watches a wake pipe, so stop() can interrupt it before joining the threads.
 */
#include "scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support_util.h"

namespace skiff_test {

namespace {

using Clock = std::chrono::steady_clock;

// Each connection has its own thread, so this also bounds the threads. Ended workers count until
// acceptLoop has joined them.
constexpr std::size_t kMaxLiveConnections = 2048;

// A code not listed gets the phrase "Status", so respond() can send any number.
const char *reasonFor(int status)
{
   switch (status) {
   case 100:
      return "Continue";
   case 101:
      return "Switching Protocols";
   case 200:
      return "OK";
   case 201:
      return "Created";
   case 204:
      return "No Content";
   case 206:
      return "Partial Content";
   case 301:
      return "Moved Permanently";
   case 302:
      return "Found";
   case 303:
      return "See Other";
   case 304:
      return "Not Modified";
   case 307:
      return "Temporary Redirect";
   case 308:
      return "Permanent Redirect";
   case 400:
      return "Bad Request";
   case 401:
      return "Unauthorized";
   case 403:
      return "Forbidden";
   case 404:
      return "Not Found";
   case 407:
      return "Proxy Authentication Required";
   case 408:
      return "Request Timeout";
   case 413:
      return "Content Too Large";
   case 416:
      return "Range Not Satisfiable";
   case 429:
      return "Too Many Requests";
   case 500:
      return "Internal Server Error";
   case 502:
      return "Bad Gateway";
   case 503:
      return "Service Unavailable";
   default:
      return "Status";
   }
}

// Folds ASCII letters by hand, so the locale has no influence on header names. The length check
// comes first and keeps b[i] inside the string.
bool iequals(const std::string &a, const char *b)
{
   std::size_t n = std::strlen(b);
   if (a.size() != n) return false;
   for (std::size_t i = 0; i < n; ++i) {
      char x = a[i];
      char y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
   }
   return true;
}

// A string of blanks gives an empty result. For " 12\t", b is 1 and e is 2, so two characters are
// kept: "12".
std::string trim(const std::string &s)
{
   std::size_t b = s.find_first_not_of(" \t");
   if (b == std::string::npos) return std::string();
   std::size_t e = s.find_last_not_of(" \t\r");
   return s.substr(b, e - b + 1);
}

std::string lower(std::string s)
{
   for (char &c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
   }
   return s;
}

// What the head says about the body that follows it.
struct BodyPlan {
   // Takes precedence over length when the body is read.
   bool chunked = false;
   std::size_t length = 0;
   // Set for a Content-Length that is not a plain number. It causes a failure only when the body
   // is read, so a script that just reads headers goes on.
   bool bad = false;
};

BodyPlan planBody(const std::string &head)
{
   BodyPlan plan;
   // Starting at the first CRLF skips the request line. A head with neither body header gives a
   // plan of zero bytes.
   std::size_t pos = head.find("\r\n");
   while (pos != std::string::npos) {
      std::size_t start = pos + 2;
      std::size_t end = head.find("\r\n", start);
      // Two CRLFs in a row are the blank line that ends the head.
      if (end == std::string::npos || end == start) break;
      std::string line = head.substr(start, end - start);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
         std::string name = trim(line.substr(0, colon));
         std::string value = trim(line.substr(colon + 1));
         if (iequals(name, "content-length")) {
            std::size_t n = 0;
            bool ok = !value.empty();
            for (char c : value) {
               // The bound is tested before multiplying, so n * 10 plus a digit up to 9 still fits
               // in size_t. Signs, inner blanks and "12a" are refused too.
               if (c < '0' || c > '9' || n > (SIZE_MAX - 9) / 10) {
                  ok = false;
                  break;
               }
               n = n * 10 + static_cast<std::size_t>(c - '0');
            }
            if (ok) {
               plan.length = n;
            } else {
               plan.bad = true;
            }
         } else if (iequals(name, "transfer-encoding")) {
            // A substring match, so "gzip, chunked" counts as well.
            if (lower(value).find("chunked") != std::string::npos) plan.chunked = true;
         }
      }
      pos = end;
   }
   return plan;
}

// Length of the complete chunked body at the start of `buf` (up to and with
// the blank line after the trailers); npos while more input is needed.
// Sets *bad on a malformed body.
std::size_t chunkedLength(const std::string &buf, bool *bad)
{
   // Scans from the start on each call and keeps no state between calls. With
   // "3\r\nabc\r\n0\r\n\r\n", pos goes to 3 after the size line, to 8 after the data and its CRLF,
   // to 11 after the zero line, and the blank line there gives 13.
   std::size_t pos = 0;
   for (;;) {
      std::size_t eol = buf.find("\r\n", pos);
      if (eol == std::string::npos) {
         // Without this limit, a size line that never ends would look like one that merely needs
         // more input.
         if (buf.size() - pos > 4096) *bad = true;
         return std::string::npos;
      }
      std::size_t size = 0;
      std::size_t digits = 0;
      for (std::size_t i = pos; i < eol; ++i) {
         char c = buf[i];
         int v;
         if (c >= '0' && c <= '9') {
            v = c - '0';
         } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
         } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
         } else {
            break; // chunk extension or blanks
         }
         // Shifting left by 4 would drop set bits above this value. "1a" is built as 1, then 16 +
         // 10 = 26.
         if (size > (SIZE_MAX >> 4)) {
            *bad = true;
            return std::string::npos;
         }
         size = (size << 4) | static_cast<std::size_t>(v);
         ++digits;
      }
      // Tells an empty or junk size line from a real "0", since size is 0 in both cases.
      if (digits == 0) {
         *bad = true;
         return std::string::npos;
      }
      pos = eol + 2;
      // The zero chunk ends the data. Trailer lines are skipped until an empty one, and the result
      // includes that line's CRLF.
      if (size == 0) {
         for (;;) {
            eol = buf.find("\r\n", pos);
            if (eol == std::string::npos) return std::string::npos;
            if (eol == pos) return pos + 2;
            pos = eol + 2;
         }
      }
      if (buf.size() - pos < size + 2) return std::string::npos;
      if (buf.compare(pos + size, 2, "\r\n") != 0) {
         *bad = true;
         return std::string::npos;
      }
      pos += size + 2;
   }
}

} // namespace

// --- Script -------------------------------------------------------------------------

Script &Script::readRequest()
{
   // The fields of a step are the operation, its bytes, the slice size and the milliseconds.
   // Building a script just appends steps; they run later, once per connection.
   steps_.push_back({Op::ReadRequest, {}, 0, 0});
   return *this;
}
Script &Script::readHeaders()
{
   steps_.push_back({Op::ReadHeaders, {}, 0, 0});
   return *this;
}
Script &Script::readBody()
{
   // Has an effect only after readHeaders(): readRequest() takes the body itself, and with no body
   // outstanding the step succeeds at once.
   steps_.push_back({Op::ReadBody, {}, 0, 0});
   return *this;
}
Script &Script::readSome()
{
   steps_.push_back({Op::ReadSome, {}, 0, 0});
   return *this;
}

Script &Script::readUntilClosed()
{
   steps_.push_back({Op::ReadUntilClosed, {}, 0, 0});
   return *this;
}
Script &Script::send(const std::string &bytes)
{
   steps_.push_back({Op::Send, bytes, 0, 0});
   return *this;
}
Script &Script::respond(int status, const std::string &body,
                        const std::vector<std::string> &headers)
{
   // The whole response becomes one Send step. Entries in headers are lines without CRLF, and
   // Content-Length follows them for any status: respond(200, "hi") ends with "Content-Length: 2",
   // a blank line and "hi".
   std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reasonFor(status) + "\r\n";
   for (const auto &h : headers) text += h + "\r\n";
   text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
   return send(text);
}
Script &Script::flush()
{
   steps_.push_back({Op::Flush, {}, 0, 0});
   return *this;
}
Script &Script::sleep(int milliseconds)
{
   // A negative time would reach poll(), which takes it as no limit, so it becomes 0.
   steps_.push_back({Op::Sleep, {}, 0, std::max(0, milliseconds)});
   return *this;
}
Script &Script::trickle(const std::string &bytes, std::size_t sliceSize, int pauseMilliseconds)
{
   // trickle() advances by the slice size, so a slice of 0 would never get to the end.
   steps_.push_back(
      {Op::Trickle, bytes, std::max<std::size_t>(1, sliceSize), std::max(0, pauseMilliseconds)});
   return *this;
}
Script &Script::close()
{
   steps_.push_back({Op::Close, {}, 0, 0});
   return *this;
}
Script &Script::reset()
{
   steps_.push_back({Op::Reset, {}, 0, 0});
   return *this;
}
Script &Script::hold()
{
   steps_.push_back({Op::Hold, {}, 0, 0});
   return *this;
}
Script &Script::shutdownWrite()
{
   steps_.push_back({Op::ShutdownWrite, {}, 0, 0});
   return *this;
}
Script &Script::loop()
{
   // Looks at the steps added so far, so the reads must come before loop(). ReadBody does not
   // count, because with no head pending it returns without touching the socket. Steps added after
   // the loop are never reached.
   bool reads = std::any_of(steps_.begin(), steps_.end(), [](const Step &s) {
      return s.op == Op::ReadRequest || s.op == Op::ReadHeaders || s.op == Op::ReadUntilClosed ||
             s.op == Op::ReadSome;
   });
   if (!reads) throw FixtureError("Script::loop: the script has no read step, it would spin");
   steps_.push_back({Op::Loop, {}, 0, 0});
   return *this;
}

// --- one connection -------------------------------------------------------------------

struct ScriptedServer::Connection {
   // -1 means already closed. Close and Reset set it so that the destructor does not close the
   // number again after the system has given it to another descriptor.
   int fd = -1;
   std::size_t index = 0;
   std::string buffer;       // read but not yet consumed
   // Set by readHead and cleared by readBodyOfHead, so one body is not read twice.
   bool headPending = false; // a head was read, its body not yet
   BodyPlan body;
   // readBodyOfHead appends the body to this entry. The index stays valid because requests_ only
   // grows.
   std::size_t lastRequest = SIZE_MAX; // index into requests_

   ~Connection()
   {
      if (fd >= 0) ::close(fd);
   }
};

namespace {

enum class Wait { Ready, Timeout, Stopped };

// Waits for `events` on fd, or for the wake pipe (stop). A negative
// timeout waits until one of them.
Wait waitFor(int fd, short events, int wakeFd, int timeoutMs)
{
   // The wake pipe comes first, so a negative fd can be left out by passing a count of 1. That
   // turns the call into a sleep which stop() can end.
   pollfd p[2] = {{wakeFd, POLLIN, 0}, {fd, events, 0}};
   nfds_t count = fd >= 0 ? 2 : 1;
   for (;;) {
      int rc = ::poll(p, count, timeoutMs);
      if (rc < 0 && errno == EINTR) continue;
      // A poll failure other than EINTR is also reported as Timeout.
      if (rc <= 0) return Wait::Timeout;
      // Stop wins when both are ready. Nobody reads the byte out of the pipe, so it stays readable
      // and wakes all waiting threads as well as later calls. An error or hangup on fd counts as
      // Ready, and the recv or send that follows finds out which.
      if (p[0].revents) return Wait::Stopped;
      return Wait::Ready;
   }
}

int msLeft(Clock::time_point deadline)
{
   auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
   // A passed deadline gives 0, one check without waiting; a negative value would make poll() wait
   // forever.
   return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

// One connection running its script: the steps that read and write it,
// and why the script ended early, if it did.
struct ScriptedServer::Session {
   ScriptedServer &server;
   std::shared_ptr<Connection> conn;
   // The timeout in milliseconds, for error messages; deadlines are computed from options_.
   const int io;
   const std::size_t idx;
   // Empty while all is well. run() stops at the first step that leaves text here, which is why it
   // can ignore what the step methods return.
   std::string failure;

   Session(ScriptedServer &s, std::shared_ptr<Connection> c)
       : server(s), conn(std::move(c)), io(static_cast<int>(s.options_.ioTimeout.count())),
         idx(conn->index)
   {
   }

   // Reads more input into the buffer. Returns false (with `failure` set) on
   // end of file, error, timeout or stop.
   bool readMore(Clock::time_point deadline, const char *what)
   {
      // Callers set a new deadline after each successful read, so ioTimeout limits silence and not
      // the length of the whole transfer.
      for (;;) {
         Wait w = waitFor(conn->fd, POLLIN, server.wakeRead_, msLeft(deadline));
         if (w == Wait::Stopped) {
            failure = "stopped";
            return false;
         }
         if (w == Wait::Timeout) {
            failure = std::string(what) + ": nothing received for " + std::to_string(io) + " ms";
            return false;
         }
         char buf[16384];
         ssize_t n = ::recv(conn->fd, buf, sizeof(buf), 0);
         // A socket reported as ready can still have nothing to give. The deadline is not moved,
         // so such retries do not extend the wait.
         if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
         if (n == 0) {
            // run() and readUntilClosed() search for "the peer closed" in this text to recognise a
            // normal end, so the wording must stay in step with them.
            failure = std::string(what) + ": the peer closed the connection";
            return false;
         }
         if (n < 0) {
            failure = std::string(what) + ": " + std::strerror(errno);
            return false;
         }
         conn->buffer.append(buf, static_cast<std::size_t>(n));
         // buffer belongs to this worker alone, while received_ is read by test threads and needs
         // the lock. Steps consume buffer, but received_ keeps everything.
         std::lock_guard<std::mutex> lock(server.mutex_);
         server.received_[idx].append(buf, static_cast<std::size_t>(n));
         return true;
      }
   }

   bool sendAll(const std::string &bytes)
   {
      std::size_t sent = 0;
      auto deadline = Clock::now() + server.options_.ioTimeout;
      while (sent < bytes.size()) {
         // With a peer that reads quickly, send may never return EAGAIN and waitFor would not be
         // reached, so stop is checked here as well.
         if (server.stopping_) {
            failure = "stopped";
            return false;
         }
         // MSG_NOSIGNAL turns writing to a closed peer into an EPIPE error; otherwise SIGPIPE
         // could end the test process.
         ssize_t n = ::send(conn->fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
         if (n > 0) {
            sent += static_cast<std::size_t>(n);
            // Any progress renews the time limit, so a slow reader is fine while it takes
            // something within each ioTimeout.
            deadline = Clock::now() + server.options_.ioTimeout;
            continue;
         }
         if (n < 0 && errno == EINTR) continue;
         if (n < 0 && errno == EAGAIN) {
            Wait w = waitFor(conn->fd, POLLOUT, server.wakeRead_, msLeft(deadline));
            if (w == Wait::Stopped) {
               failure = "stopped";
               return false;
            }
            if (w == Wait::Timeout) {
               failure = "send: the peer took nothing for " + std::to_string(io) + " ms";
               return false;
            }
            continue;
         }
         failure = std::string("send: ") + std::strerror(errno);
         return false;
      }
      return true;
   }

   bool pause(int ms)
   {
      if (waitFor(-1, 0, server.wakeRead_, ms) == Wait::Stopped) {
         failure = "stopped";
         return false;
      }
      return true;
   }

   bool readHead()
   {
      auto deadline = Clock::now() + server.options_.ioTimeout;
      std::size_t end;
      // Looks in the buffer before reading, so a pipelined head that arrived with earlier input is
      // used without waiting.
      while ((end = conn->buffer.find("\r\n\r\n")) == std::string::npos) {
         if (conn->buffer.size() > server.options_.maxRequestBytes) {
            failure = "readHeaders: request head larger than " +
                      std::to_string(server.options_.maxRequestBytes);
            return false;
         }
         if (!readMore(deadline, "readHeaders")) return false;
         deadline = Clock::now() + server.options_.ioTimeout;
      }
      std::string head = conn->buffer.substr(0, end + 4);
      // Bytes after the blank line stay in the buffer as the start of the body or of the next
      // request.
      conn->buffer.erase(0, end + 4);
      conn->body = planBody(head);
      conn->headPending = true;
      {
         std::lock_guard<std::mutex> lock(server.mutex_);
         // The index and the push need the same lock, since workers of other connections append to
         // requests_ too.
         conn->lastRequest = server.requests_.size();
         server.requests_.push_back(head);
         server.requestsByConnection_[idx].push_back(conn->lastRequest);
      }
      // waitForRequests() can wake now, before the body has arrived. Until readBodyOfHead has
      // finished, the entry holds the head alone.
      server.changed_.notify_all();
      return true;
   }

   bool readBodyOfHead()
   {
      if (!conn->headPending) return true;
      conn->headPending = false;
      if (conn->body.bad) {
         failure = "readBody: unreadable Content-Length";
         return false;
      }
      auto deadline = Clock::now() + server.options_.ioTimeout;
      std::size_t take = 0;
      if (conn->body.chunked) {
         for (;;) {
            bool bad = false;
            // The body is measured again from its start after each read, until the final blank
            // line is there.
            take = chunkedLength(conn->buffer, &bad);
            if (bad) {
               failure = "readBody: malformed chunked body";
               return false;
            }
            if (take != std::string::npos) break;
            if (conn->buffer.size() > server.options_.maxRequestBytes) {
               failure =
                  "readBody: body larger than " + std::to_string(server.options_.maxRequestBytes);
               return false;
            }
            if (!readMore(deadline, "readBody")) return false;
            deadline = Clock::now() + server.options_.ioTimeout;
         }
      } else {
         take = conn->body.length;
         // The length is known in advance, so a body that is too large is refused before more is
         // read.
         if (take > server.options_.maxRequestBytes) {
            failure =
               "readBody: body larger than " + std::to_string(server.options_.maxRequestBytes);
            return false;
         }
         while (conn->buffer.size() < take) {
            if (!readMore(deadline, "readBody")) return false;
            deadline = Clock::now() + server.options_.ioTimeout;
         }
      }
      {
         std::lock_guard<std::mutex> lock(server.mutex_);
         // Appends the bytes as they came, so a chunked body keeps its size lines and trailers.
         server.requests_[conn->lastRequest].append(conn->buffer, 0, take);
      }
      conn->buffer.erase(0, take);
      server.changed_.notify_all();
      return true;
   }

   void readUntilClosed()
   {
      auto deadline = Clock::now() + server.options_.ioTimeout;
      while (readMore(deadline, "readUntilClosed"))
         deadline = Clock::now() + server.options_.ioTimeout;
      // readMore returns false at the close this step waits for, so that failure is dropped. A
      // timeout, socket error or stop remains.
      if (failure.find("the peer closed") != std::string::npos) failure.clear();
      conn->buffer.clear();
   }

   void readSome()
   {
      auto deadline = Clock::now() + server.options_.ioTimeout;
      // Input left over from an earlier step satisfies this without waiting; otherwise it takes
      // one successful receive, whatever its size.
      if (conn->buffer.empty()) readMore(deadline, "readSome");
      conn->buffer.clear();
   }

   // Waits until the peer acknowledged every byte sent.
   void flush()
   {
      auto deadline = Clock::now() + server.options_.ioTimeout;
      for (;;) {
         int queued = 0;
         // On Linux SIOCOUTQ gives the bytes in the send queue that the peer has not acknowledged,
         // including unsent ones. If the call fails, the wait just ends.
         if (::ioctl(conn->fd, SIOCOUTQ, &queued) != 0 || queued == 0) break;
         if (Clock::now() >= deadline) {
            failure = "flush: " + std::to_string(queued) + " bytes still unacknowledged";
            break;
         }
         // poll() has no event for acknowledgements, so the queue is checked again every 2 ms. The
         // deadline is not renewed when the queue shrinks.
         if (!pause(2)) break;
      }
   }

   void trickle(const Script::Step &step)
   {
      // Ten bytes in slices of 4 go out as 4, 4 and 2, with two pauses and none after the last. A
      // stop during a pause sets failure, which ends the loop.
      for (std::size_t off = 0; off < step.bytes.size() && failure.empty(); off += step.slice) {
         if (!sendAll(step.bytes.substr(off, step.slice))) break;
         if (off + step.slice < step.bytes.size()) pause(step.milliseconds);
      }
   }

   // Keeps the connection open, taking what comes, until the peer closes
   // it or the server stops.
   void hold()
   {
      for (;;) {
         // No time limit applies here. The peer closing or an error ends the step without a
         // failure, and the script goes on to its next step.
         Wait w = waitFor(conn->fd, POLLIN, server.wakeRead_, -1);
         if (w != Wait::Ready) break;
         char buf[4096];
         ssize_t n = ::recv(conn->fd, buf, sizeof(buf), 0);
         if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
         if (n <= 0) break;
         std::lock_guard<std::mutex> lock(server.mutex_);
         // Recorded for receivedOn() but not put in buffer, so later read steps do not see it.
         server.received_[idx].append(buf, static_cast<std::size_t>(n));
      }
   }
};

void ScriptedServer::run(std::shared_ptr<Connection> conn, Script script)
{
   Session session(*this, conn);
   bool open = true;
   const auto &steps = script.steps_;
   for (std::size_t i = 0; i < steps.size() && open && session.failure.empty(); ++i) {
      if (stopping_) {
         session.failure = "stopped";
         break;
      }
      const Script::Step &step = steps[i];
      switch (step.op) {
      case Script::Op::ReadRequest:
         if (session.readHead()) session.readBodyOfHead();
         break;
      case Script::Op::ReadHeaders:
         session.readHead();
         break;
      case Script::Op::ReadBody:
         session.readBodyOfHead();
         break;
      case Script::Op::ReadUntilClosed:
         session.readUntilClosed();
         break;
      case Script::Op::ReadSome:
         session.readSome();
         break;
      case Script::Op::Send:
         session.sendAll(step.bytes);
         break;
      case Script::Op::Flush:
         session.flush();
         break;
      case Script::Op::Sleep:
         session.pause(step.milliseconds);
         break;
      case Script::Op::Trickle:
         session.trickle(step);
         break;
      case Script::Op::Close:
         ::close(conn->fd);
         conn->fd = -1;
         open = false;
         break;
      case Script::Op::Reset: {
         // Lingering with a time of 0 makes close() send RST and discard unsent data, in place of
         // the usual FIN.
         linger lg{1, 0};
         ::setsockopt(conn->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
         ::close(conn->fd);
         conn->fd = -1;
         open = false;
         break;
      }
      case Script::Op::Hold:
         session.hold();
         break;
      // The peer sees end of file, but the descriptor stays open and later steps can still read.
      case Script::Op::ShutdownWrite:
         ::shutdown(conn->fd, SHUT_WR);
         break;
      // The connection and its buffer carry over, so the next pass can start with a request that
      // is already buffered.
      case Script::Op::Loop:
         i = static_cast<std::size_t>(-1); // the loop's ++i makes it 0
         break;
      }
   }
   // In a loop, the peer closing between requests is the normal end.
   bool loops = !steps.empty() && steps.back().op == Script::Op::Loop;
   // Unread input or a head whose body was not taken shows that the peer left partway through, so
   // the error is kept.
   if (loops && session.failure.find("the peer closed") != std::string::npos &&
       conn->buffer.empty() && !conn->headPending) {
      session.failure.clear();
   }
   if (!session.failure.empty() && session.failure != "stopped") note(session.idx, session.failure);
   // Closed before finished_ goes up, so a test woken by waitForFinished() finds this socket
   // already closed.
   if (conn->fd >= 0) {
      ::close(conn->fd);
      conn->fd = -1;
   }
   {
      std::lock_guard<std::mutex> lock(mutex_);
      ++finished_;
   }
   changed_.notify_all();
}

// --- the server ----------------------------------------------------------------------

ScriptedServer::ScriptedServer(Script forEveryConnection, ScriptedServerOptions options)
    : options_(std::move(options)), afterThose_(std::move(forEveryConnection))
{
   start();
}

ScriptedServer::ScriptedServer(std::vector<Script> perConnection, Script afterThose,
                               ScriptedServerOptions options)
    : options_(std::move(options)), perConnection_(std::move(perConnection)),
      afterThose_(std::move(afterThose))
{
   start();
}

ScriptedServer::~ScriptedServer()
{
   stop();
}

void ScriptedServer::start()
{
   sockaddr_storage addr;
   std::memset(&addr, 0, sizeof(addr));
   socklen_t len;
   // Both pointers view the same zeroed storage, so the port stays 0 whichever family fits. Host
   // names are not looked up.
   auto *v4 = reinterpret_cast<sockaddr_in *>(&addr);
   auto *v6 = reinterpret_cast<sockaddr_in6 *>(&addr);
   if (inet_pton(AF_INET, options_.host.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      len = sizeof(sockaddr_in);
   } else if (inet_pton(AF_INET6, options_.host.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      len = sizeof(sockaddr_in6);
   } else {
      throw FixtureError("ScriptedServer: not a numeric address: " + options_.host);
   }
   int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
   if (fd < 0) throw FixtureError(std::string("ScriptedServer: socket: ") + std::strerror(errno));
   int one = 1;
   ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
   // Port 0: the kernel picks a free port, so there is no race to retry.
   if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || ::listen(fd, 512) != 0) {
      // close() may change errno, so it is saved first. This runs in a constructor, and a throw
      // there skips the destructor, so fd has to be closed by hand.
      int err = errno;
      ::close(fd);
      throw FixtureError("ScriptedServer: bind/listen on " + options_.host + ": " +
                         std::strerror(err));
   }
   sockaddr_storage bound;
   socklen_t boundLen = sizeof(bound);
   ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &boundLen);
   port_ = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(&bound)->sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port);
   int wake[2];
   if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      ::close(fd);
      throw FixtureError(std::string("ScriptedServer: pipe: ") + std::strerror(errno));
   }
   listenFd_ = fd;
   wakeRead_ = wake[0];
   wakeWrite_ = wake[1];
   // Started last, because the new thread uses the three descriptors without a lock.
   acceptor_ = std::thread([this] { acceptLoop(); });
}

void ScriptedServer::acceptLoop()
{
   for (;;) {
      // Join connections that have ended.
      for (auto it = workers_.begin(); it != workers_.end();) {
         // done is the last thing a worker sets, so join() hardly waits. This thread alone uses
         // workers_ until stop() has joined it, so the list needs no lock.
         if (it->done->load()) {
            it->thread.join();
            it = workers_.erase(it);
         } else {
            ++it;
         }
      }
      // The 200 ms limit brings the loop round to join ended workers even when nobody connects.
      // After a timeout, accept4 finds nothing and the loop continues.
      if (waitFor(listenFd_, POLLIN, wakeRead_, 200) == Wait::Stopped) return;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      // Turns off Nagle's algorithm, so small sends such as trickle slices are not held back to be
      // merged.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      auto conn = std::make_shared<Connection>();
      conn->fd = fd;
      Script script;
      {
         std::lock_guard<std::mutex> lock(mutex_);
         // The index and both per-connection lists grow under one lock, so the worker can use
         // received_[index] from its first read.
         conn->index = accepted_++;
         received_.emplace_back();
         requestsByConnection_.emplace_back();
      }
      changed_.notify_all();
      script = scriptFor(conn->index);
      if (workers_.size() >= kMaxLiveConnections) {
         note(conn->index, "too many live connections; closed at once");
         // Drops the last reference, and the destructor closes the socket. The connection still
         // counts as both accepted and finished.
         conn.reset();
         std::lock_guard<std::mutex> lock(mutex_);
         ++finished_;
         continue;
      }
      // Shared by the thread and its list entry, so the flag exists for as long as either needs
      // it.
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers_.push_back(Worker{std::thread([this, conn, script, done]() mutable {
                                   run(std::move(conn), std::move(script));
                                   done->store(true);
                                }),
                                done});
   }
}

Script ScriptedServer::scriptFor(std::size_t index)
{
   std::lock_guard<std::mutex> lock(mutex_);
   // Returns a copy, so replacing the scripts later does not disturb a connection that already has
   // one.
   return index < perConnection_.size() ? perConnection_[index] : afterThose_;
}

void ScriptedServer::note(std::size_t index, const std::string &what)
{
   // Takes mutex_ itself, so callers must not hold it: a std::mutex cannot be locked twice by one
   // thread.
   std::lock_guard<std::mutex> lock(mutex_);
   errors_.push_back("connection " + std::to_string(index) + ": " + what);
}

void ScriptedServer::stop()
{
   // Makes a second call do nothing, as when the destructor follows an explicit stop().
   if (listenFd_ < 0) return;
   // Set before the pipe is written, so a thread woken by the byte already sees it.
   stopping_ = true;
   char byte = 1;
   ssize_t ignored = ::write(wakeWrite_, &byte, 1);
   (void)ignored;
   // The acceptor goes first: once it has ended, no worker can be added while the list is being
   // joined.
   if (acceptor_.joinable()) acceptor_.join();
   for (auto &w : workers_) {
      if (w.thread.joinable()) w.thread.join();
   }
   workers_.clear();
   ::close(listenFd_);
   ::close(wakeRead_);
   ::close(wakeWrite_);
   // The descriptors are closed only after all threads have ended, since those threads still poll
   // the wake pipe.
   listenFd_ = wakeRead_ = wakeWrite_ = -1;
   changed_.notify_all();
}

std::string ScriptedServer::baseUrl() const
{
   std::string host =
      options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
   return "http://" + host + ":" + std::to_string(port_);
}

std::string ScriptedServer::url(const std::string &path) const
{
   return baseUrl() + path;
}

void ScriptedServer::setScript(Script forEveryConnection)
{
   std::lock_guard<std::mutex> lock(mutex_);
   // Without this, an index still covered by the old list would go on getting its old script.
   perConnection_.clear();
   afterThose_ = std::move(forEveryConnection);
}

void ScriptedServer::setScripts(std::vector<Script> perConnection, Script afterThose)
{
   std::lock_guard<std::mutex> lock(mutex_);
   // Indexes stay absolute: connection i runs perConnection[i].
   perConnection_ = std::move(perConnection);
   // After three connections the next has index 3, so a new list of two scripts is passed over and
   // afterThose runs.
   afterThose_ = std::move(afterThose);
}

std::size_t ScriptedServer::acceptedCount() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return accepted_;
}

std::size_t ScriptedServer::finishedCount() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return finished_;
}

std::vector<std::string> ScriptedServer::requests() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return requests_;
}

std::vector<std::string> ScriptedServer::requestsOn(std::size_t connection) const
{
   std::lock_guard<std::mutex> lock(mutex_);
   std::vector<std::string> out;
   // An index that has not been accepted yet gives an empty list, not an error.
   if (connection < requestsByConnection_.size()) {
      for (std::size_t i : requestsByConnection_[connection]) out.push_back(requests_[i]);
   }
   return out;
}

std::string ScriptedServer::receivedOn(std::size_t connection) const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return connection < received_.size() ? received_[connection] : std::string();
}

std::vector<std::string> ScriptedServer::errors() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return errors_;
}

bool ScriptedServer::waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const
{
   std::unique_lock<std::mutex> lock(mutex_);
   // The count is a total since the server started, so this returns at once if it was already
   // reached. On timeout the result is whether it holds by then.
   return changed_.wait_for(lock, timeout, [&] { return accepted_ >= count; });
}

bool ScriptedServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
   std::unique_lock<std::mutex> lock(mutex_);
   return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool ScriptedServer::waitForFinished(std::size_t count, std::chrono::milliseconds timeout) const
{
   std::unique_lock<std::mutex> lock(mutex_);
   return changed_.wait_for(lock, timeout, [&] { return finished_ >= count; });
}

} // namespace skiff_test
