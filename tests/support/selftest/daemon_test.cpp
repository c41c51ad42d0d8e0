/*
 * Drives real child processes through start, readiness, stop and crash. fakeDaemon describes a
 * shell one-liner as a launch, DaemonProcess runs it, and the tests compare the returned failure,
 * message and PID with what the scratch files and processAlive show. The retry test starts no
 * process; a counting lambda takes the place of the start attempt. The last test lets a death-test
 * child own an nginx and watches from the parent that the server goes away after the child aborts.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "fixtures.h"

namespace skiff_test {
namespace {

using namespace std::chrono_literals;

// A stand-in server: puts itself in its own session, writes its PID, then
// runs `body` (a shell snippet ending in exec).
DaemonLaunch fakeDaemon(const ScratchDir &dir, const std::string &body)
{
   DaemonLaunch launch;
   launch.name = "fake-daemon";
   launch.pidFile = dir.file("fake.pid");
   launch.logFile = dir.file("fake.log");
   launch.launchLog = dir.file("launch.log");
   // The trailing & lets the outer sh return at once while the server lives on in its own session.
   // The single quotes leave $$ to the inner sh, and an `exec` in `body` keeps that PID, so the
   // file names the process that finally runs. They also mean that `body` must not contain a
   // single quote.
   launch.argv = {"sh", "-c",
                  "setsid sh -c 'echo $$ > " + launch.pidFile + "; " + body + "' >" +
                     launch.logFile + " 2>&1 </dev/null &"};
   launch.startTimeout = 3s;
   return launch;
}

TEST(DaemonProcess, StartsAndStopsByItsPidFile)
{
   ScratchDir dir;
   DaemonProcess process;
   std::string message;
   ASSERT_EQ(process.start(fakeDaemon(dir, "exec sleep 60"), &message),
             DaemonProcess::Failure::None)
      << message;
   // Copied before stop(), after which pid() gives 0 and the process could no longer be looked up.
   pid_t pid = process.pid();
   ASSERT_GT(pid, 0);
   EXPECT_TRUE(process.running());
   EXPECT_EQ(readFile(dir.file("fake.pid")), std::to_string(pid) + "\n");
   process.stop();
   EXPECT_FALSE(processAlive(pid));
   EXPECT_EQ(process.pid(), 0);
   process.stop(); // twice is fine
}

TEST(DaemonProcess, KillsAServerThatIgnoresTheStopSignal)
{
   ScratchDir dir;
   // An ignored signal stays ignored across exec, so the sleep that replaces the shell ignores
   // TERM too. The 300 ms stop timeout below keeps short the wait before stop() has to use
   // something stronger.
   DaemonLaunch launch = fakeDaemon(dir, "trap \"\" TERM; exec sleep 60");
   launch.stopTimeout = 300ms;
   DaemonProcess process;
   std::string message;
   ASSERT_EQ(process.start(launch, &message), DaemonProcess::Failure::None) << message;
   pid_t pid = process.pid();
   process.stop();
   EXPECT_FALSE(processAlive(pid));
}

TEST(DaemonProcess, ReportsFailuresWithTheLog)
{
   struct Case {
      const char *name;
      std::string body;
      DaemonProcess::Failure expected;
      const char *messagePart;
   };
   // Both bodies exit with status 1, so only the text they print can tell a port clash from any
   // other failure.
   const Case cases[] = {
      {"exits", "echo broken config >&2; exit 1", DaemonProcess::Failure::Other, "exited"},
      {"clash", "echo bind: Address already in use >&2; exit 1", DaemonProcess::Failure::PortInUse,
       "Address already in use"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      ScratchDir dir;
      DaemonProcess process;
      std::string message;
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(process.start(fakeDaemon(dir, c.body), &message), c.expected);
      // The start timeout is also 3 s, so finishing sooner shows that the server's exit was
      // noticed and not waited out.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
      EXPECT_NE(message.find("fake-daemon failed to start"), std::string::npos) << message;
      EXPECT_NE(message.find(c.messagePart), std::string::npos) << message;
      EXPECT_NE(message.find(dir.file("fake.log")), std::string::npos) << message;
      EXPECT_FALSE(process.running());
   }

   // A launch command that fails outright.
   ScratchDir dir;
   DaemonLaunch launch = fakeDaemon(dir, "");
   // Replaces the whole command, so no server and no PID file come into being. The launching
   // shell's own status and stderr text have to reach the message instead.
   launch.argv = {"sh", "-c", "echo no way >&2; exit 4"};
   DaemonProcess process;
   std::string message;
   EXPECT_EQ(process.start(launch, &message), DaemonProcess::Failure::Other);
   EXPECT_NE(message.find("status 4"), std::string::npos) << message;
   EXPECT_NE(message.find("no way"), std::string::npos) << message;
}

TEST(DaemonProcess, GivesUpOnAServerThatNeverGetsReady)
{
   ScratchDir dir;
   // Writes its PID but never listens on the port it should.
   DaemonLaunch launch = fakeDaemon(dir, "exec sleep 60");
   // Nothing serves this port and `sleep` never will, so the readiness check can only run into its
   // timeout.
   launch.ports = {freePort()};
   launch.startTimeout = 500ms;
   DaemonProcess process;
   std::string message;
   EXPECT_EQ(process.start(launch, &message), DaemonProcess::Failure::Other);
   EXPECT_NE(message.find("did not accept connections within 500 ms"), std::string::npos)
      << message;
   // Nothing of it is left running.
   pid_t pid = static_cast<pid_t>(std::atoi(readFile(dir.file("fake.pid")).c_str()));
   // atoi gives 0 for an empty or garbled PID file; without this check such a file could pass for
   // a dead process.
   EXPECT_GT(pid, 0);
   EXPECT_FALSE(processAlive(pid));
}

TEST(StartWithRetries, RetriesOnlyPortClashes)
{
   int calls = 0;
   startWithRetries(5, [&](std::string *) {
      // ++calls gives 1, 2 and 3: the first two attempts clash, then 3 < 3 is false and the third
      // succeeds, leaving two of the five attempts unused.
      return ++calls < 3 ? DaemonProcess::Failure::PortInUse : DaemonProcess::Failure::None;
   });
   EXPECT_EQ(calls, 3);

   calls = 0;
   try {
      startWithRetries(5, [&](std::string *m) {
         // Any failure other than a port clash ends the retries at once, and the text stored
         // through `m` becomes what() of the exception.
         ++calls;
         *m = "broken";
         return DaemonProcess::Failure::Other;
      });
      ADD_FAILURE() << "no exception";
   } catch (const FixtureError &e) {
      EXPECT_EQ(std::string(e.what()), "broken");
   }
   EXPECT_EQ(calls, 1);

   calls = 0;
   // When each attempt clashes, the limit ends the loop: four calls, then the exception.
   EXPECT_THROW(startWithRetries(4,
                                 [&](std::string *) {
                                    ++calls;
                                    return DaemonProcess::Failure::PortInUse;
                                 }),
                FixtureError);
   EXPECT_EQ(calls, 4);
}

// The test binary dies without running any destructor: the guard process
// must still stop the server it had started.
TEST(DaemonGuard, StopsServersOfACrashedTestBinary)
{
   // The parent builds this name from getpid() and the child from getppid(), which agree because
   // the child is started directly by this process. A file is needed as the child's variables are
   // lost to the parent.
   const std::string pidFile = "/tmp/skiff-guard-selftest-" + std::to_string(::getpid());
   ::unlink(pidFile.c_str());
   EXPECT_DEATH(
      {
         Nginx server;
         writeFile("/tmp/skiff-guard-selftest-" + std::to_string(::getppid()),
                   std::to_string(server.pid()) + " " + server.dir());
         std::abort();
      },
      "");
   ASSERT_TRUE(fileExists(pidFile));
   std::string note = readFile(pidFile);
   ::unlink(pidFile.c_str());
   // The note has the form "<pid> <directory>": atoi stops at the blank, and the text after the
   // blank is the directory.
   pid_t pid = static_cast<pid_t>(std::atoi(note.c_str()));
   std::string serverDir = note.substr(note.find(' ') + 1);
   ASSERT_GT(pid, 0);
   // The server is stopped by another process at its own pace after the crash, so its end is
   // polled for every 20 ms, for at most 10 s.
   auto deadline = std::chrono::steady_clock::now() + 10s;
   while (processAlive(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
   }
   EXPECT_FALSE(processAlive(pid)) << "nginx " << pid << " outlived the crashed test binary";
   // Does something only if the expectation above failed; it keeps a stray nginx from outliving
   // the test run.
   if (processAlive(pid)) ::kill(pid, SIGKILL);
   // The crashed binary could not remove its scratch directory.
   if (serverDir.rfind("/tmp/skiff-nginx-", 0) == 0) removeTree(serverDir);
}

} // namespace
} // namespace skiff_test
