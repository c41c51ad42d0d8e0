// A server program that puts itself in the background and writes a PID file
// (nginx, gunicorn, tinyproxy, dante): launch, wait until it serves, stop.
//
// Every started server is also reported to a small guard process that
// outlives a crashed or killed test binary and then stops what the binary
// left running, so a segfault or a ctest timeout leaves no server behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "support_util.h"

namespace skiff_test {

// True while `pid` exists and is not a zombie.
bool processAlive(pid_t pid);

struct DaemonLaunch {
   std::string name;                 // for messages: "nginx", "httpbin", ...
   std::vector<std::string> argv;    // the command that starts the server
   std::string pidFile;              // written by the server
   std::string logFile;              // the server's own log, quoted on failure
   std::string launchLog;            // where the command's stdout/stderr go
   std::vector<int> ports;           // each must accept TCP connections
   std::string readyLogLine;         // when set, must also appear in logFile
   std::function<bool()> readyCheck; // when set, must also return true
   int stopSignal = SIGTERM;
   std::chrono::milliseconds startTimeout{8000};
   std::chrono::milliseconds stopTimeout{5000}; // before SIGKILL
};

class DaemonProcess {
public:
   enum class Failure { None, PortInUse, Other };

   DaemonProcess() = default;
   ~DaemonProcess() { stop(); }
   DaemonProcess(const DaemonProcess &) = delete;
   DaemonProcess &operator=(const DaemonProcess &) = delete;

   // Runs the launch command and waits until the server is ready. On failure
   // nothing of it is left running and *message says what happened, quoting
   // the end of its log. PortInUse means a retry on other ports may work.
   Failure start(const DaemonLaunch &launch, std::string *message);

   // Signals the PID from the PID file (stopSignal), waits, then SIGKILLs the
   // process and its process group. Idempotent, bounded, never throws.
   void stop();

   pid_t pid() const { return pid_; }
   bool running() const { return pid_ > 0 && processAlive(pid_); }

private:
   Failure fail(const DaemonLaunch &launch, const std::string &what, std::string *message);

   pid_t pid_ = 0;
   pid_t pgid_ = 0;
   pid_t owner_ = 0; // the process that started it (a forked child must not stop it)
   int stopSignal_ = SIGTERM;
   std::chrono::milliseconds stopTimeout_{5000};
   std::string pidFile_;
};

// Calls `once` until it succeeds, at most `attempts` times, retrying only
// when it reports PortInUse; throws FixtureError with its message otherwise.
void startWithRetries(int attempts,
                      const std::function<DaemonProcess::Failure(std::string *message)> &once);

// Starts the launch; when it fails for a reason other than its port, the
// scratch directory is kept and the message says so, for its logs.
DaemonProcess::Failure startKeepingScratchOnFailure(DaemonProcess &process,
                                                    const DaemonLaunch &launch, ScratchDir &scratch,
                                                    std::string *message);

} // namespace skiff_test
