#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <chrono>
#include <thread>

#include "curl_fetch.h"
#include "fixtures.h"

namespace skiff_test {
namespace {

using namespace std::chrono_literals;

int connectTo(int port)
{
   int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in addr{};
   addr.sin_family = AF_INET;
   addr.sin_port = htons(static_cast<uint16_t>(port));
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   // Covers a failed socket() too: connect() on descriptor -1 fails as well and leads to the same
   // -1.
   if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return -1;
   }
   return fd;
}

TEST(ScriptedServer, RecordsRequestsWithTheirBodies)
{
   ScriptedServer server(Script().readRequest().respond(200, "hello", {"X-Scripted: 1"}));
   FetchResult get = fetch(server.url("/path?q=1"));
   ASSERT_EQ(get.code, CURLE_OK) << get.error;
   EXPECT_EQ(get.status, 200);
   EXPECT_EQ(get.body, "hello");
   EXPECT_EQ(get.header("X-Scripted"), "1");

   FetchOptions post;
   post.hasBody = true;
   post.body = patternBytes(100000, 4);
   // A header name with nothing after the colon removes that header. curl may add "Expect:
   // 100-continue" to an upload and then hold the body back for an interim answer; without it the
   // body follows at once.
   post.headers = {"Expect:"};
   ASSERT_EQ(fetch(server.url("/up"), post).status, 200);

   FetchOptions chunked;
   chunked.upload = true;
   chunked.chunked = true;
   chunked.body = "chunked payload";
   chunked.headers = {"Expect:"};
   ASSERT_EQ(fetch(server.url("/chunks"), chunked).status, 200);

   // The script ends after one response, so each of the three fetches used a new connection, and
   // request i belongs to connection i.
   std::vector<std::string> requests = server.requests();
   ASSERT_EQ(requests.size(), 3u);
   EXPECT_EQ(requests[0].rfind("GET /path?q=1 HTTP/1.1\r\n", 0), 0u) << requests[0];
   EXPECT_NE(requests[0].find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
             std::string::npos);
   // A GET has no body, so its record ends with the blank line that closes the head.
   EXPECT_EQ(requests[0].substr(requests[0].size() - 4), "\r\n\r\n");
   // find() gives the start of the four-byte blank-line mark; adding 4 moves to the first byte of
   // the body.
   std::size_t headEnd = requests[1].find("\r\n\r\n") + 4;
   EXPECT_TRUE(requests[1].substr(headEnd) == post.body);
   EXPECT_EQ(requests[2].rfind("PUT /chunks HTTP/1.1\r\n", 0), 0u);
   // A chunked body is recorded as it came, framing included: the data, its CRLF, then the
   // zero-length chunk that ends it.
   EXPECT_NE(requests[2].find("chunked payload\r\n0\r\n\r\n"), std::string::npos) << requests[2];
   EXPECT_EQ(server.acceptedCount(), 3u);
   EXPECT_EQ(server.requestsOn(1), std::vector<std::string>{requests[1]});
   EXPECT_TRUE(server.errors().empty());
}

TEST(ScriptedServer, HostileEndingsReachTheClient)
{
   // Promises 10 bytes, so a case can deliver all of them or stop after four.
   const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
   struct Case {
      const char *name;
      Script script;
      CURLcode expected;
   };
   // Four of ten bytes followed by a close is a partial file, while a reset shows up as a receive
   // error. flush() comes before reset() because a reset can discard data still waiting to be
   // sent. Once all ten bytes have arrived the transfer is complete, and the reset that follows no
   // longer matters to curl.
   const Case cases[] = {
      {"complete", Script().readRequest().send(head + "0123456789"), CURLE_OK},
      {"short body then close", Script().readRequest().send(head + "0123").close(),
       CURLE_PARTIAL_FILE},
      {"short body then reset", Script().readRequest().send(head + "0123").flush().reset(),
       CURLE_RECV_ERROR},
      {"close before answering", Script().readRequest().close(), CURLE_GOT_NOTHING},
      {"not HTTP", Script().readRequest().send("garbage without a line end"),
       CURLE_UNSUPPORTED_PROTOCOL},
      {"full body, flushed, then reset",
       Script().readRequest().send(head + "0123456789").flush().reset(), CURLE_OK},
      {"bare LF line ends", Script().readRequest().send("HTTP/1.1 200 OK\nContent-Length: 2\n\nok"),
       CURLE_OK},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      ScriptedServer server(c.script);
      FetchResult r = fetch(server.url("/"));
      EXPECT_EQ(r.code, c.expected) << r.error;
   }
}

TEST(ScriptedServer, ScriptsPerConnectionIndex)
{
   // The list covers connections 0 and 1, and the last script serves each later one, which gives a
   // reset, 201, 202 and 202.
   ScriptedServer server({Script().readRequest().reset(),
                          Script().readRequest().respond(201, "second")},
                         Script().readRequest().respond(202, "later"));
   EXPECT_EQ(fetch(server.url("/")).code, CURLE_RECV_ERROR);
   EXPECT_EQ(fetch(server.url("/")).status, 201);
   EXPECT_EQ(fetch(server.url("/")).status, 202);
   EXPECT_EQ(fetch(server.url("/")).status, 202);

   // The new script applies to the next connection, but the count is not restarted: four accepted
   // before plus one after gives 5.
   server.setScript(Script().readRequest().respond(203, "replaced"));
   EXPECT_EQ(fetch(server.url("/")).status, 203);
   EXPECT_EQ(server.acceptedCount(), 5u);
}

TEST(ScriptedServer, LoopServesKeepAliveRequestsOnOneConnection)
{
   ScriptedServer server(Script().readRequest().respond(200, "again").loop());
   // The three URLs have to go over one reused connection; a server that closed after each answer
   // would bring acceptedCount to 3.
   std::vector<FetchResult> results =
      fetchAll({server.url("/1"), server.url("/2"), server.url("/3")});
   for (const FetchResult &r : results) EXPECT_EQ(r.body, "again");
   EXPECT_EQ(server.acceptedCount(), 1u);
   EXPECT_EQ(server.requestsOn(0).size(), 3u);
   // A loop with no read in it would never wait for the client, so building such a script throws.
   EXPECT_THROW(Script().send("x").loop(), FixtureError);
}

TEST(ScriptedServer, TrickleSleepAndShutdownWrite)
{
   const std::string body(60, 'x');
   ScriptedServer trickled(
      Script().readRequest().trickle("HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n" + body, 10,
                                     40));
   FetchResult slow = fetch(trickled.url("/"));
   ASSERT_EQ(slow.code, CURLE_OK) << slow.error;
   EXPECT_EQ(slow.body, body);
   // 10 slices, 9 pauses of 40 ms; the body alone came in several pieces.
   EXPECT_GE(slow.seconds, 0.3);
   EXPECT_GE(slow.writeCalls, 3u);

   ScriptedServer sleepy(Script().readRequest().sleep(400).respond(200, "late"));
   FetchResult late = fetch(sleepy.url("/"));
   EXPECT_EQ(late.body, "late");
   EXPECT_GE(late.seconds, 0.35);

   // A response ended by end of file, while the server still reads.
   ScriptedServer halfClosed(Script()
                                .readRequest()
                                .send("HTTP/1.1 200 OK\r\n\r\nuntil eof")
                                .shutdownWrite()
                                .readUntilClosed());
   FetchResult eof = fetch(halfClosed.url("/"));
   EXPECT_EQ(eof.code, CURLE_OK) << eof.error;
   EXPECT_EQ(eof.body, "until eof");
   // curl can have its answer while the server is still in its last read step, so errors() is
   // looked at only after the connection has finished.
   EXPECT_TRUE(halfClosed.waitForFinished(1, 5s));
   EXPECT_TRUE(halfClosed.errors().empty());
}

TEST(ScriptedServer, ManualContinue)
{
   // Reading is split into head and body so that the 100 goes out between them: a client that sent
   // Expect holds its body back until then.
   ScriptedServer server(Script()
                            .readHeaders()
                            .send("HTTP/1.1 100 Continue\r\n\r\n")
                            .readBody()
                            .respond(200, "got it"));
   FetchOptions post;
   post.hasBody = true;
   post.body = patternBytes(300000);
   post.headers = {"Expect: 100-continue"};
   FetchResult r = fetch(server.url("/"), post);
   EXPECT_EQ(r.body, "got it");
   // libcurl waits a second for 100 when none comes: this must be quicker.
   EXPECT_LT(r.seconds, 0.9);
   ASSERT_EQ(server.requests().size(), 1u);
   // The whole record minus the head. The head's length is the position of the blank-line mark
   // plus its four bytes, and what remains must be the 300000 bytes posted.
   EXPECT_EQ(server.requests()[0].size() - (server.requests()[0].find("\r\n\r\n") + 4),
             post.body.size());
}

TEST(ScriptedServer, HoldsManyConnectionsAndStopsPromptly)
{
   auto server = std::make_unique<ScriptedServer>(Script().hold());
   std::vector<int> clients;
   for (int i = 0; i < 40; ++i) {
      int fd = connectTo(server->port());
      ASSERT_GE(fd, 0);
      clients.push_back(fd);
   }
   EXPECT_TRUE(server->waitForConnections(40, 5s));
   ::send(clients[0], "ping", 4, MSG_NOSIGNAL);

   FetchOptions impatient;
   impatient.timeoutMs = 300;
   EXPECT_EQ(fetch(server->url("/"), impatient).code, CURLE_OPERATION_TIMEDOUT);
   // The client that gave up ends its connection's hold; the others stay held.
   EXPECT_TRUE(server->waitForFinished(1, 5s));
   std::this_thread::sleep_for(100ms);
   EXPECT_EQ(server->finishedCount(), 1u);
   EXPECT_EQ(server->receivedOn(0), "ping");
   int port = server->port();
   const std::vector<int> before = portListeners(port);
   EXPECT_NE(std::find(before.begin(), before.end(), static_cast<int>(::getpid())), before.end());
   server.reset(); // would hang here if a held connection kept its thread
   // The listener and every held connection are closed.
   char byte;
   for (int fd : clients) {
      EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
      ::close(fd);
   }
   for (int pid : portListeners(port)) EXPECT_NE(pid, static_cast<int>(::getpid()));
}

TEST(ScriptedServer, ReadTimeoutsAreBoundedAndNoted)
{
   ScriptedServerOptions options;
   options.ioTimeout = 200ms;
   ScriptedServer server(Script().readRequest().respond(200, "never"), options);
   int fd = connectTo(server.port());
   ASSERT_GE(fd, 0);
   ::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL); // no end of head
   // The client stays connected but never sends the blank line, so only the 200 ms limit can end
   // the read. The 5 s here merely bounds the wait if that fails.
   EXPECT_TRUE(server.waitForFinished(1, 5s));
   ::close(fd);
   ASSERT_EQ(server.errors().size(), 1u);
   EXPECT_NE(server.errors()[0].find("connection 0: readHeaders: nothing received for 200 ms"),
             std::string::npos)
      << server.errors()[0];
   // The bytes that did arrive are kept as received, although a head without its end does not
   // count as a request in the check below.
   EXPECT_EQ(server.receivedOn(0), "GET / HTTP/1.1\r\n");
   EXPECT_TRUE(server.requests().empty());
}

TEST(ScriptedServer, ServesIpv6AndAnswersTheRawProbe)
{
   ScriptedServerOptions v6;
   v6.host = "::1";
   ScriptedServer server(Script().readRequest().respond(204, ""), v6);
   // An IPv6 address needs brackets in a URL, or its colons could not be told from the one before
   // the port.
   EXPECT_EQ(server.baseUrl(), "http://[::1]:" + std::to_string(server.port()));
   EXPECT_EQ(fetch(server.url("/")).status, 204);
   EXPECT_EQ(httpStatusOf(server.port(), "/probe", 2s, "::1"), 204);
   // The probe was the latest client, so its request is the last one recorded; it speaks HTTP/1.0,
   // unlike the curl fetch before it.
   EXPECT_EQ(server.requests().back().rfind("GET /probe HTTP/1.0\r\n", 0), 0u);

   // No status line at all: the probe says so instead of waiting.
   ScriptedServer silent(Script().readRequest().send("nonsense").close());
   EXPECT_EQ(httpStatusOf(silent.port(), "/", 2s), -1);
}

} // namespace
} // namespace skiff_test
