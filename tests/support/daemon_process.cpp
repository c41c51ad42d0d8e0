/*
 * Starts a server through a command that returns while the server runs on, waits until it is
 * ready, and stops it again. start() runs the command, then polls the PID file, the log, the ports
 * and an optional check until all agree or time runs out; every failure after the launch goes
 * through fail(), which stops the server and tells a taken port from other causes so that
 * startWithRetries() can try again. Each PID found is also reported over a socket to a separate
 * guard process. When the test binary ends, however it ends, that socket closes and the guard
 * stops whatever was not reported as stopped.
 */
#include "daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "support_util.h"

namespace skiff_test {

namespace {

using Clock = std::chrono::steady_clock;

// Reads the state letter of /proc/PID/stat with async-signal-safe calls
// only (the guard process uses it after fork). Returns 0 when unreadable.
char procState(pid_t pid)
{
   char path[64];
   // "/proc/" + decimal pid + "/stat"
   char digits[24];
   int n = 0;
   unsigned long v = static_cast<unsigned long>(pid);
   do {
      // The digits come out lowest first, so they are stored reversed and copied backwards below:
      // 42 is stored as '2', '1' + 3 and read out as "42".
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
   } while (v != 0 && n < 23);
   int pos = 0;
   for (const char *s = "/proc/"; *s; ++s) path[pos++] = *s;
   while (n > 0) path[pos++] = digits[--n];
   for (const char *s = "/stat"; *s; ++s) path[pos++] = *s;
   path[pos] = '\0';
   int fd = ::open(path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) return 0;
   char buf[512];
   ssize_t got = ::read(fd, buf, sizeof(buf) - 1);
   ::close(fd);
   if (got <= 0) return 0;
   buf[got] = '\0';
   // "pid (comm) S ..." where comm may contain ')' itself: take the last one.
   char *close = nullptr;
   for (char *p = buf; *p; ++p) {
      if (*p == ')') close = p;
   }
   // The state letter follows the last parenthesis and one blank: "42 (a) b) S 1" gives 'S'. The
   // terminator at buf[got] keeps these reads inside the buffer even when the text ends at the
   // parenthesis.
   if (close == nullptr || close[1] != ' ') return 0;
   return close[2];
}

// A zombie still answers signal 0, so the state letter is needed to count it as gone; otherwise
// waiting for an unreaped process would run into its time limit. EPERM means that the process
// exists under another user. An unreadable state, 0, counts as alive.
bool aliveRaw(pid_t pid)
{
   if (pid <= 0) return false;
   if (::kill(pid, 0) != 0 && errno != EPERM) return false;
   char state = procState(pid);
   return state != 'Z' && state != 'X';
}

// --- the guard process ------------------------------------------------------

struct GuardRecord {
   std::int32_t op; // 1 = watch, 2 = forget
   std::int32_t pid;
   std::int32_t pgid;
   std::int32_t signal;
};

constexpr int kGuardSlots = 1024;

// Collects records until the socket reports its end, then stops the listed processes in three
// steps: their own stop signal, a wait, and SIGKILL. It runs after a fork from a binary that may
// have threads, so it uses a static table and plain system calls and allocates nothing.
[[noreturn]] void guardMain()
{
   // fd 0 is our end of the socket pair; nothing else is open.
   ::setsid();
   struct sigaction ign;
   std::memset(&ign, 0, sizeof(ign));
   ign.sa_handler = SIG_IGN;
   ::sigaction(SIGINT, &ign, nullptr);
   ::sigaction(SIGHUP, &ign, nullptr);
   ::sigaction(SIGPIPE, &ign, nullptr);
   static GuardRecord table[kGuardSlots];
   int used = 0;
   GuardRecord rec;
   std::size_t have = 0;
   for (;;) {
      // A stream may deliver part of a record, so reading goes on at offset have until the record
      // is complete. The end of the stream means that no process holds the other end open any
      // more.
      ssize_t n = ::read(0, reinterpret_cast<char *>(&rec) + have, sizeof(rec) - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
      if (have < sizeof(rec)) continue;
      have = 0;
      if (rec.op == 1) {
         if (used < kGuardSlots) table[used++] = rec;
      } else if (rec.op == 2) {
         for (int i = 0; i < used; ++i) {
            if (table[i].pid == rec.pid) {
               // The last entry fills the gap; the order of the table does not matter.
               table[i] = table[--used];
               break;
            }
         }
      }
   }
   // The test binary is gone: stop everything it still had running.
   for (int i = 0; i < used; ++i) ::kill(table[i].pid, table[i].signal);
   // At most 60 rounds of 50 ms, so about 3 seconds to exit in an orderly way, and less when all
   // are gone sooner.
   for (int round = 0; round < 60; ++round) {
      bool any = false;
      for (int i = 0; i < used; ++i) any = any || aliveRaw(table[i].pid);
      if (!any) break;
      struct timespec ts {
         0, 50 * 1000 * 1000
      };
      ::nanosleep(&ts, nullptr);
   }
   for (int i = 0; i < used; ++i) {
      // The group is killed even when its leader has already exited, since workers may remain. The
      // test for more than 1 matters: kill(-1) would reach every process we may signal, and
      // kill(0) the guard's own group.
      if (table[i].pgid > 1) ::kill(-table[i].pgid, SIGKILL);
      if (aliveRaw(table[i].pid)) ::kill(table[i].pid, SIGKILL);
   }
   ::_exit(0);
}

class Guard {
public:
   static Guard &instance()
   {
      // Never destroyed: the socket must stay open until the process ends,
      // after every static fixture has been stopped. A forked copy of the
      // test binary gets a guard of its own.
      static std::mutex mutex;
      static Guard *guard = nullptr;
      static pid_t owner = 0;
      std::lock_guard<std::mutex> lock(mutex);
      // After a fork the child inherits the pointer but has another PID, and this comparison is
      // what gives it a new guard.
      if (guard == nullptr || owner != ::getpid()) {
         guard = new Guard();
         owner = ::getpid();
      }
      return *guard;
   }

   void watch(pid_t pid, pid_t pgid, int signal) { send({1, pid, pgid, signal}); }
   void forget(pid_t pid) { send({2, pid, 0, 0}); }

private:
   // When the socket pair or the first fork fails, fd_ stays -1 and send() does nothing, so tests
   // still run but without a guard.
   Guard()
   {
      int sv[2];
      // Close-on-exec keeps the started servers from inheriting the socket. A server holding a
      // copy would keep it open after the test binary ends, and the guard would not see the end of
      // the stream.
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
      pid_t first = ::fork();
      if (first < 0) {
         ::close(sv[0]);
         ::close(sv[1]);
         return;
      }
      if (first == 0) {
         // Fork twice so the guard is not our child: a runner that kills the
         // test binary together with its children leaves the guard alone.
         pid_t second = ::fork();
         if (second != 0) ::_exit(0);
         ::dup2(sv[1], 0);
         ::close_range(1, ~0U, 0);
         int devNull = ::open("/dev/null", O_RDWR);
         if (devNull >= 0) {
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
            if (devNull > 2) ::close(devNull);
         }
         guardMain();
      }
      ::close(sv[1]);
      int status = 0;
      ::waitpid(first, &status, 0);
      fd_ = sv[0];
   }

   void send(GuardRecord rec)
   {
      // Records from several threads must not interleave: the guard cuts the stream into
      // fixed-size pieces, and one split record would shift all that follow.
      std::lock_guard<std::mutex> lock(mutex_);
      if (fd_ < 0) return;
      const char *p = reinterpret_cast<const char *>(&rec);
      std::size_t left = sizeof(rec);
      while (left > 0) {
         // Without MSG_NOSIGNAL a guard that has gone away would end the test binary with SIGPIPE;
         // this way the call just returns an error.
         ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
         if (n < 0 && errno == EINTR) continue;
         if (n <= 0) return;
         p += n;
         left -= static_cast<std::size_t>(n);
      }
   }

   std::mutex mutex_;
   int fd_ = -1;
};

// Returns 0 for a file that is missing, empty or holds anything but digits and blanks, so start()
// can simply poll again. Reading stops at the first blank after a digit: "1234\n" gives 1234. A
// value above 2147483647 also gives 0, checked per digit before it can overflow.
pid_t readPidFile(const std::string &path)
{
   int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) return 0;
   char buf[32];
   ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
   ::close(fd);
   if (n <= 0) return 0;
   buf[n] = '\0';
   long value = 0;
   int digits = 0;
   for (char *p = buf; *p; ++p) {
      if (*p >= '0' && *p <= '9') {
         value = value * 10 + (*p - '0');
         ++digits;
         if (value > 0x7fffffffL) return 0;
      } else if (*p == '\n' || *p == ' ' || *p == '\r') {
         if (digits > 0) break;
      } else {
         return 0;
      }
   }
   return static_cast<pid_t>(value);
}

// The servers word the same error differently, and a match turns a failed start into one worth
// retrying.
bool mentionsPortClash(const std::string &text)
{
   return text.find("Address already in use") != std::string::npos ||
          text.find("address already in use") != std::string::npos ||
          text.find("Could not create listening sockets") != std::string::npos ||
          text.find("Connection in use") != std::string::npos;
}

std::string readIfThere(const std::string &path)
{
   if (path.empty() || !fileExists(path)) return std::string();
   // The file can disappear between the check and the read; that counts as empty text, because
   // this only feeds the diagnosis.
   try {
      return readFile(path);
   } catch (const FixtureError &) {
      return std::string();
   }
}

} // namespace

bool processAlive(pid_t pid)
{
   return aliveRaw(pid);
}

// Stops the server, builds the message and classifies the failure. The order matters: the ports
// are probed only after stop(), since before that our own server could be the one answering and
// look like a clash.
DaemonProcess::Failure DaemonProcess::fail(const DaemonLaunch &launch, const std::string &what,
                                           std::string *message)
{
   bool clash = false;
   std::string log = readIfThere(launch.logFile);
   std::string launchOutput = readIfThere(launch.launchLog);
   if (mentionsPortClash(log) || mentionsPortClash(launchOutput)) clash = true;
   stop();
   if (!clash) {
      // Our server is gone; if its port answers now, somebody else holds it.
      for (int port : launch.ports) clash = clash || portAccepts(port);
   }
   if (message != nullptr) {
      std::string text = launch.name + " failed to start: " + what +
                         "\n  command: " + describeCommand(launch.argv) +
                         "\n  log: " + launch.logFile + "\n";
      if (!launch.logFile.empty()) {
         text += "--- last lines of " + launch.logFile + " ---\n" + tailOfFile(launch.logFile, 20);
      }
      if (!launch.launchLog.empty() && !launchOutput.empty()) {
         text += "--- output of the command (" + launch.launchLog + ") ---\n" +
                 tailOfFile(launch.launchLog, 20);
      }
      *message = text;
   }
   return clash ? Failure::PortInUse : Failure::Other;
}

DaemonProcess::Failure DaemonProcess::start(const DaemonLaunch &launch, std::string *message)
{
   // Comes before the new settings are stored, because stop() still needs the signal, timeout and
   // PID file of the previous launch.
   stop();
   owner_ = ::getpid();
   stopSignal_ = launch.stopSignal;
   stopTimeout_ = launch.stopTimeout;
   pidFile_ = launch.pidFile;
   // Set before the command runs, so its time counts: with a limit of 5000 ms, a command that
   // takes 1200 ms leaves 3800 ms for the server to become ready.
   auto deadline = Clock::now() + launch.startTimeout;

   CommandOptions options;
   options.timeout = launch.startTimeout;
   options.outputFile = launch.launchLog;
   CommandResult result;
   try {
      result = runCommand(launch.argv, options);
   } catch (const FixtureError &e) {
      if (message != nullptr) *message = launch.name + " failed to start: " + e.what();
      return Failure::Other;
   }
   if (result.timedOut) {
      return fail(launch,
                  "the command did not return within " +
                     std::to_string(launch.startTimeout.count()) + " ms",
                  message);
   }
   if (result.exitCode != 0) {
      return fail(launch, "the command exited with status " + std::to_string(result.exitCode),
                  message);
   }

   bool portsReady = false;
   bool logReady = launch.readyLogLine.empty();
   for (;;) {
      if (pid_ == 0) {
         pid_t pid = readPidFile(launch.pidFile);
         if (pid > 0) {
            pid_ = pid;
            pgid_ = ::getpgid(pid);
            if (pgid_ == ::getpgrp()) pgid_ = 0; // never signal our own group
            // Reported as soon as the PID is known, before the server is ready, so an abort during
            // the wait does not leave it running. A failed getpgid gives -1, which is passed on as
            // no group.
            Guard::instance().watch(pid_, pgid_ > 0 ? pgid_ : 0, stopSignal_);
         }
      }
      if (pid_ > 0 && !processAlive(pid_)) {
         return fail(launch, "the process (pid " + std::to_string(pid_) + ") exited", message);
      }
      if (pid_ > 0) {
         if (!logReady)
            logReady = readIfThere(launch.logFile).find(launch.readyLogLine) != std::string::npos;
         if (!portsReady) {
            portsReady = true;
            for (int port : launch.ports) portsReady = portsReady && portAccepts(port);
         }
         if (logReady && portsReady && (!launch.readyCheck || launch.readyCheck())) {
            // Checked again because the server may have died while the checks ran. In that case
            // the loop goes on and the next round reports the exit.
            if (processAlive(pid_)) return Failure::None;
         }
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   std::string what;
   if (pid_ == 0) {
      what = "no PID in " + launch.pidFile;
   } else if (!portsReady) {
      what = "its port did not accept connections";
   } else if (!logReady) {
      what = "\"" + launch.readyLogLine + "\" never appeared in its log";
   } else {
      what = "it did not pass its readiness check";
   }
   return fail(launch, what + " within " + std::to_string(launch.startTimeout.count()) + " ms",
               message);
}

void DaemonProcess::stop()
{
   if (owner_ != 0 && owner_ != ::getpid()) return; // a forked copy of the test binary
   pid_t pid = pid_;
   if (!pidFile_.empty()) {
      pid_t fromFile = readPidFile(pidFile_);
      // The file wins when no PID was recorded, as after a command that timed out, or when it
      // names another live process. With 100 recorded and 200 in the file, 200 is stopped if it is
      // alive; otherwise 100 is kept.
      if (fromFile > 0 && (pid == 0 || fromFile == pid || processAlive(fromFile))) pid = fromFile;
   }
   if (pid <= 0) return;
   if (processAlive(pid)) {
      ::kill(pid, stopSignal_);
      auto deadline = Clock::now() + stopTimeout_;
      while (processAlive(pid) && Clock::now() < deadline) {
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (processAlive(pid)) {
         // Reached only when the stop signal had no effect within stopTimeout_. The PID is killed
         // separately as well, because pgid_ is 0 when the server shares our own group or was
         // found only through its file.
         if (pgid_ > 1) ::kill(-pgid_, SIGKILL);
         ::kill(pid, SIGKILL);
         auto killDeadline = Clock::now() + std::chrono::seconds(2);
         while (processAlive(pid) && Clock::now() < killDeadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }
      }
   }
   // Workers that outlived their master would keep the port: end the group.
   if (pgid_ > 1) ::kill(-pgid_, SIGKILL);
   if (pid_ > 0) Guard::instance().forget(pid_);
   pid_ = 0;
   pgid_ = 0;
}

// Only a port clash leads to another attempt; any other failure throws at once, as repeating it
// would not help. With 3 attempts, the third clash in a row throws the last message. Each call of
// once should choose its port anew, or it may meet the same clash.
void startWithRetries(int attempts,
                      const std::function<DaemonProcess::Failure(std::string *message)> &once)
{
   std::string message;
   for (int i = 0; i < attempts; ++i) {
      message.clear();
      DaemonProcess::Failure failure = once(&message);
      if (failure == DaemonProcess::Failure::None) return;
      if (failure != DaemonProcess::Failure::PortInUse) throw FixtureError(message);
   }
   throw FixtureError(message + "\n(the port was taken by another process " +
                      std::to_string(attempts) + " times in a row)");
}

DaemonProcess::Failure startKeepingScratchOnFailure(DaemonProcess &process,
                                                    const DaemonLaunch &launch, ScratchDir &scratch,
                                                    std::string *message)
{
   DaemonProcess::Failure failure = process.start(launch, message);
   // A port clash does not keep the directory, since the caller may simply try again. The message
   // pointer must not be null here, although start() itself accepts null.
   if (failure == DaemonProcess::Failure::Other) {
      scratch.keep();
      *message += "(the directory " + scratch.path() + " is kept)\n";
   }
   return failure;
}

} // namespace skiff_test
