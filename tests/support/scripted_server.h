// A raw TCP server on a free loopback port that plays a script on every
// connection it accepts: for malformed, slow and hostile responses that no
// real server sends.
//
//   skiff_test::ScriptedServer server(skiff_test::Script()
//       .readRequest()
//       .send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf")
//       .reset());
//   ... fetch server.url("/x") and expect a transfer error ...
//   EXPECT_NE(server.requests().at(0).find("GET /x HTTP/1.1\r\n"), std::string::npos);
//
// Each connection runs in its own thread. Every wait is bounded (by
// ioTimeout, or by stop() for hold()), and stop() / the destructor end all
// connections and join all threads promptly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace skiff_test {

class Script {
public:
   // Reads one request: the head up to CR LF CR LF, then its body when the
   // head announces one (Content-Length bytes, or a chunked body up to the
   // last chunk and its trailers). The raw bytes are recorded.
   Script &readRequest();
   // Only the head (to answer "Expect: 100-continue" by hand, for instance).
   Script &readHeaders();
   // The body announced by the head read last.
   Script &readBody();
   // Everything until the peer closes its side.
   Script &readUntilClosed();
   // Waits until at least one byte has arrived (a TLS ClientHello, say).
   Script &readSome();
   // Sends bytes as given: nothing is added or checked.
   Script &send(const std::string &bytes);
   // Sends a well-formed HTTP/1.1 response with Content-Length. `headers`
   // are full lines without CR LF ("X-A: b").
   Script &respond(int status, const std::string &body,
                   const std::vector<std::string> &headers = {});
   // Waits until the kernel has sent everything queued and the peer has
   // acknowledged it (so that a following reset() cannot discard it).
   Script &flush();
   Script &sleep(int milliseconds);
   // Sends `bytes` in slices of `sliceSize` with a pause after each slice but
   // the last.
   Script &trickle(const std::string &bytes, std::size_t sliceSize, int pauseMilliseconds);
   // Closes the connection (FIN). Unread input makes the kernel send a reset
   // instead: read the request first.
   Script &close();
   // Closes with SO_LINGER 0: the peer gets a TCP reset.
   Script &reset();
   // Keeps the connection open and silent until the server stops or the peer
   // closes (input is read and recorded).
   Script &hold();
   // shutdown(SHUT_WR): the peer sees end of file, we can still read.
   Script &shutdownWrite();
   // Starts again at the first step (a keep-alive server). The script must
   // contain a read step; it ends when the peer closes.
   Script &loop();

   // A script that ends without close() or reset() closes the connection.

private:
   friend class ScriptedServer;
   enum class Op {
      ReadRequest,
      ReadHeaders,
      ReadBody,
      ReadUntilClosed,
      ReadSome,
      Send,
      Flush,
      Sleep,
      Trickle,
      Close,
      Reset,
      Hold,
      ShutdownWrite,
      Loop
   };
   struct Step {
      Op op;
      std::string bytes;
      std::size_t slice = 0;
      int milliseconds = 0;
   };
   std::vector<Step> steps_;
};

struct ScriptedServerOptions {
   std::string host = "127.0.0.1"; // or "::1"
   // Longest wait of a single read, send or flush step.
   std::chrono::milliseconds ioTimeout{10000};
   // A request head or body larger than this ends the connection.
   std::size_t maxRequestBytes = 64u << 20;
};

class ScriptedServer {
public:
   // The same script on every connection.
   explicit ScriptedServer(Script forEveryConnection,
                           ScriptedServerOptions options = ScriptedServerOptions());
   // Connection i (in accept order, from 0) runs perConnection[i]; later
   // connections run `afterThose`.
   ScriptedServer(std::vector<Script> perConnection, Script afterThose,
                  ScriptedServerOptions options = ScriptedServerOptions());
   ~ScriptedServer();
   ScriptedServer(const ScriptedServer &) = delete;
   ScriptedServer &operator=(const ScriptedServer &) = delete;

   int port() const { return port_; }
   // "http://127.0.0.1:PORT" ("http://[::1]:PORT") and that + path.
   std::string baseUrl() const;
   std::string url(const std::string &path) const;

   // Replaces the scripts for connections accepted from now on.
   void setScript(Script forEveryConnection);
   void setScripts(std::vector<Script> perConnection, Script afterThose);

   std::size_t acceptedCount() const;
   // Connections whose script has ended.
   std::size_t finishedCount() const;
   // Raw requests (head + body) in the order they were read, all
   // connections together; a request is listed once its head is read.
   std::vector<std::string> requests() const;
   std::vector<std::string> requestsOn(std::size_t connection) const;
   // Every byte read on a connection, requests or not.
   std::string receivedOn(std::size_t connection) const;
   // What went wrong in scripts: timeouts, peers that closed early, ...
   std::vector<std::string> errors() const;

   bool waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const;
   bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
   bool waitForFinished(std::size_t count, std::chrono::milliseconds timeout) const;

   // Closes the listener and every connection and joins every thread.
   void stop();

private:
   struct Connection;
   struct Session;
   struct Worker {
      std::thread thread;
      std::shared_ptr<std::atomic<bool>> done;
   };

   void start();
   void acceptLoop();
   void run(std::shared_ptr<Connection> conn, Script script);
   Script scriptFor(std::size_t index);
   void note(std::size_t index, const std::string &what);

   ScriptedServerOptions options_;
   int listenFd_ = -1;
   int wakeRead_ = -1;
   int wakeWrite_ = -1;
   int port_ = 0;
   std::atomic<bool> stopping_{false};
   std::thread acceptor_;
   std::list<Worker> workers_; // touched by the acceptor thread and stop()

   mutable std::mutex mutex_;
   mutable std::condition_variable changed_;
   std::vector<Script> perConnection_;
   Script afterThose_;
   std::size_t accepted_ = 0;
   std::size_t finished_ = 0;
   std::vector<std::string> requests_;
   std::vector<std::vector<std::size_t>> requestsByConnection_; // indexes into requests_
   std::vector<std::string> received_;
   std::vector<std::string> errors_;
};

} // namespace skiff_test
