/*
 * Checks the helpers for ports, child processes, scratch directories, files and generated content
 * against the real system: it opens loopback sockets, runs sh and ls, reads /proc and writes under
 * /tmp. The tests use listenOn in common but share no state. Several pin down time limits by
 * measuring a call with a steady clock and comparing it with the sleeps inside the command, so
 * those durations have to be changed together.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "fixtures.h"

namespace skiff_test {
namespace {

using namespace std::chrono_literals;

// Returns a listening IPv4 loopback socket that the caller must close, or -1 if the port cannot be
// bound. It never accepts: the kernel completes connections into the backlog, which is enough for
// a probe that only connects.
int listenOn(int port)
{
   int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   int one = 1;
   ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
   sockaddr_in addr{};
   addr.sin_family = AF_INET;
   addr.sin_port = htons(static_cast<uint16_t>(port));
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return -1;
   }
   return fd;
}

TEST(Ports, FreePortsAreDistinctAndBindable)
{
   std::vector<int> ports = freePorts(8);
   ASSERT_EQ(ports.size(), 8u);
   EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 8u);
   for (int port : ports) {
      EXPECT_GT(port, 0);
      // Binding works only if freePorts has already closed the sockets it used to find the ports.
      int fd = listenOn(port);
      EXPECT_GE(fd, 0) << "port " << port << " could not be bound";
      if (fd >= 0) ::close(fd);
   }
   EXPECT_GT(freePort("::1"), 0);
   EXPECT_THROW(freePort("not-an-address"), FixtureError);
}

TEST(Ports, WaitForPortSeesAListenerAndGivesUpOnAClosedPort)
{
   int port = freePort();
   EXPECT_FALSE(portAccepts(port));
   auto start = std::chrono::steady_clock::now();
   // start is read before the call computes its own deadline, so a false result can't come back in
   // less than 300 ms.
   EXPECT_FALSE(waitForPort(port, 300ms));
   EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

   // A listener that appears while we wait is found.
   int fd = -1;
   // The thread writes fd by reference. The join below has to come before fd is read, and before
   // an ASSERT could leave the test with a joinable thread, which would terminate the program.
   std::thread later([&] {
      std::this_thread::sleep_for(100ms);
      fd = listenOn(port);
   });
   EXPECT_TRUE(waitForPort(port, 5s));
   later.join();
   ASSERT_GE(fd, 0);
   ::close(fd);
}

TEST(RunCommand, ReportsExitStatusAndOutput)
{
   CommandResult ok = runCommand({"true"});
   EXPECT_EQ(ok.exitCode, 0);
   EXPECT_FALSE(ok.timedOut);

   CommandResult mixed = runCommand({"sh", "-c", "echo to-out; echo to-err >&2; exit 3"});
   EXPECT_EQ(mixed.exitCode, 3);
   EXPECT_NE(mixed.output.find("to-out"), std::string::npos);
   EXPECT_NE(mixed.output.find("to-err"), std::string::npos);

   // $$ is the shell's own pid, so it dies of signal 9 and the result is 128 + 9 = 137.
   CommandResult killed = runCommand({"sh", "-c", "kill -9 $$"});
   EXPECT_EQ(killed.exitCode, 128 + SIGKILL);

   CommandOptions withEnv;
   withEnv.env = {"SKIFF_PROBE=visible"};
   EXPECT_EQ(runCommand({"sh", "-c", "printf %s \"$SKIFF_PROBE\""}, withEnv).output, "visible");

   // The PATH lookup fails before the fork, so this is an exception and not exit code 127.
   EXPECT_THROW(runCommand({"skiff-no-such-program"}), FixtureError);
   EXPECT_THROW(runCommand({}), FixtureError);
}

TEST(RunCommand, KillsTheCommandAndItsChildrenAtTheTimeout)
{
   ScratchDir dir;
   CommandOptions options;
   options.timeout = 300ms;
   // The grandchild would write the marker after 2 s if it survived.
   std::string marker = dir.file("survived");
   auto start = std::chrono::steady_clock::now();
   // A shell without job control leaves its background jobs in its own process group, so the kill
   // aimed at the group reaches the subshell too.
   CommandResult r =
      runCommand({"sh", "-c", "(sleep 2; touch " + marker + ") & sleep 30"}, options);
   EXPECT_TRUE(r.timedOut);
   EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
   // The marker would appear about 2 s after the start. Waiting 2.5 s from here goes past that
   // moment, so its absence shows that the subshell died.
   std::this_thread::sleep_for(2500ms);
   EXPECT_FALSE(fileExists(marker));
}

TEST(RunCommand, ChildSeesNoDescriptorOfOurs)
{
   int fd = listenOn(freePort());
   ASSERT_GE(fd, 0);
   // No pipeline: the shell's own pipe ends would show until it closes them
   // after forking both sides.  The "; true" keeps the shell from exec'ing
   // ls, so that $$ is the shell, not ls with its directory open.
   CommandResult r = runCommand({"sh", "-c", "ls /proc/$$/fd; true"});
   ::close(fd);
   EXPECT_EQ(r.output, "0\n1\n2\n");
}

TEST(RunCommand, OutputFileCollectsOutputOfADaemonisingProgram)
{
   ScratchDir dir;
   CommandOptions options;
   options.outputFile = dir.file("out.log");
   options.timeout = 5s;
   // The background half keeps stdout open for 3 s; the call must not wait.
   auto start = std::chrono::steady_clock::now();
   CommandResult r = runCommand({"sh", "-c", "echo started; (sleep 3) & exit 0"}, options);
   // 2.5 s lies below the 3 s sleep, so a call that waited for the background half would miss the
   // limit.
   EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
   EXPECT_EQ(r.exitCode, 0);
   EXPECT_EQ(r.output, "started\n");
   EXPECT_EQ(readFile(options.outputFile), "started\n");

   // Through a pipe too: the call ends when the command does.
   start = std::chrono::steady_clock::now();
   CommandResult piped = runCommand({"sh", "-c", "echo started; (sleep 3) & exit 0"});
   EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
   EXPECT_EQ(piped.output, "started\n");
}

TEST(ScratchDir, RemovesItsTreeUnlessKept)
{
   std::string removed;
   {
      ScratchDir dir("skiff-selftest");
      removed = dir.path();
      EXPECT_EQ(removed.rfind("/tmp/skiff-selftest-", 0), 0u);
      writeFile(dir.file("a/b/c.txt"), "x");
      EXPECT_EQ(readFile(dir.file("a/b/c.txt")), "x");
   }
   EXPECT_FALSE(fileExists(removed));

   std::string kept;
   {
      ScratchDir dir;
      kept = dir.path();
      dir.keep();
   }
   EXPECT_TRUE(fileExists(kept));
   // The destructor has left the kept directory in place, so the test deletes it itself.
   removeTree(kept);

   ScratchDir a;
   std::string path = a.path();
   ScratchDir b(std::move(a));
   EXPECT_EQ(b.path(), path);
   // The moved-from object has an empty path, so its destructor can't delete the tree that b now
   // owns.
   EXPECT_TRUE(a.path().empty());
   b.remove();
   EXPECT_FALSE(fileExists(path));
}

TEST(Files, ReadWriteAndTail)
{
   ScratchDir dir;
   // The explicit length 4 keeps the bytes after the embedded NUL, which a plain C string would
   // cut off.
   std::string binary("a\0b\xff", 4);
   writeFile(dir.file("bin"), binary);
   EXPECT_EQ(readFile(dir.file("bin")), binary);
   EXPECT_THROW(readFile(dir.file("missing")), FixtureError);

   std::string text;
   for (int i = 1; i <= 50; ++i) text += "line " + std::to_string(i) + "\n";
   writeFile(dir.file("log"), text);
   EXPECT_EQ(tailOfFile(dir.file("log"), 2), "line 49\nline 50\n");
   EXPECT_EQ(tailOfFile(dir.file("log"), 100), text);
   EXPECT_NE(tailOfFile(dir.file("missing")).find("cannot read"), std::string::npos);
}

TEST(Pattern, IsDeterministicAndAddressableByOffset)
{
   std::string all = patternBytes(10000, 7);
   EXPECT_EQ(all, patternBytes(10000, 7));
   EXPECT_NE(all, patternBytes(10000, 8));
   EXPECT_EQ(patternBytes(333, 7, 4321), all.substr(4321, 333));
   EXPECT_EQ(static_cast<unsigned char>(all[999]), patternByteAt(999, 7));
   // No short period: a slice never equals the same slice shifted a little.
   for (std::size_t shift = 1; shift <= 64; ++shift) {
      EXPECT_NE(all.substr(0, 4096), all.substr(shift, 4096)) << "shift " << shift;
   }
}

TEST(Digest, Sha256OfBuffersAndFiles)
{
   EXPECT_EQ(sha256Hex(std::string("abc")),
             "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
   EXPECT_EQ(sha256Hex(std::string()),
             "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
   ScratchDir dir;
   // Not a multiple of the 64 KiB write chunk.
   const std::size_t size = 200001;
   std::string digest = writePatternFile(dir.file("p.bin"), size, 3);
   EXPECT_EQ(digest, sha256OfFile(dir.file("p.bin")));
   EXPECT_EQ(digest, sha256Hex(patternBytes(size, 3)));
   EXPECT_EQ(readFile(dir.file("p.bin")), patternBytes(size, 3));
   EXPECT_THROW(sha256OfFile(dir.file("missing")), FixtureError);
}

} // namespace
} // namespace skiff_test
