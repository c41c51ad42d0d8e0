/*
 * Starts the command at skiffPath() as a child process in four ways and gathers exit code, output
 * and elapsed time, then offers two small parsers for the text that comes back. Each runner first
 * drops two environment variables, then starts the child and watches it against a deadline.
 * runSkiff leaves that work to skiff_test::runCommand, while the others fork themselves. Those
 * three share argvOf for the argument array and reap for collecting the child, which kills it once
 * the deadline has passed.
 */
#include "tool_helpers.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>

#include "support_util.h"

namespace skiff_tool_test {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
   return std::chrono::duration<double>(Clock::now() - start).count();
}

// Changes the test process's own environment, so the variables stay unset for later runs too. It
// has to run before the child starts, since the child takes a copy.
void clearInheritedSettings()
{
   unsetenv("NORVALE_HTTPSPROXY");
   unsetenv("NORVALE_SKIFF_TRACE");
}

// The result points into the strings of args, so args must outlive it and stay unmodified until
// execv. The closing null pointer is how execv finds the end.
std::vector<char *> argvOf(std::vector<std::string> &args)
{
   std::vector<char *> argv;
   for (std::string &a : args) argv.push_back(&a[0]);
   argv.push_back(nullptr);
   return argv;
}

// Waits for pid until the deadline, then kills it.  Sets exit code and
// timedOut.
void reap(pid_t pid, Clock::time_point deadline, SkiffRun *run)
{
   int status = 0;
   for (;;) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      // The exit code keeps its initial -1 here. An interrupted wait instead falls through to the
      // deadline check and is tried again.
      if (r < 0 && errno != EINTR) return;
      if (Clock::now() > deadline) {
         run->timedOut = true;
         kill(pid, SIGKILL);
         // SIGKILL cannot be caught, so this blocking wait ends soon; it also keeps the child from
         // staying behind as a zombie.
         waitpid(pid, &status, 0);
         break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   // Death by a signal is reported as shells do it: SIGKILL is 9, which gives 137.
   run->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

const char *skiffPath()
{
   return SKIFF_CLI_PATH;
}

SkiffRun runSkiff(const std::vector<std::string> &args, std::chrono::milliseconds timeout,
                  const std::vector<std::string> &env)
{
   clearInheritedSettings();
   std::vector<std::string> argv{skiffPath()};
   argv.insert(argv.end(), args.begin(), args.end());
   skiff_test::CommandOptions options;
   options.timeout = timeout;
   options.env = env;
   auto start = Clock::now();
   skiff_test::CommandResult result = skiff_test::runCommand(argv, options);
   SkiffRun run;
   run.seconds = secondsSince(start);
   run.exitCode = result.exitCode;
   run.timedOut = result.timedOut;
   run.output = result.output;
   return run;
}

SkiffRun runSkiffOnPty(const std::vector<std::string> &args, std::chrono::milliseconds timeout,
                       const std::function<void(int, const std::string &)> &onOutput,
                       const std::string &typedAhead)
{
   clearInheritedSettings();
   std::vector<std::string> all{skiffPath()};
   all.insert(all.end(), args.begin(), args.end());
   std::vector<char *> argv = argvOf(all);
   struct winsize size {};
   size.ws_row = 40;
   size.ws_col = 120;
   int master = -1;
   auto start = Clock::now();
   pid_t pid = forkpty(&master, nullptr, nullptr, &size);
   if (pid < 0) throw std::runtime_error("forkpty failed");
   if (pid == 0) {
      execv(argv[0], argv.data());
      // _exit skips the exit handlers and stdio buffers copied from the test process; 127 is the
      // shell's code for a command that could not be run.
      _exit(127);
   }
   // A short write counts as failure too. The child is already running by now, so it is killed and
   // collected before the throw.
   if (!typedAhead.empty() && write(master, typedAhead.data(), typedAhead.size()) !=
                                 static_cast<ssize_t>(typedAhead.size())) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      close(master);
      throw std::runtime_error("could not type ahead on the terminal");
   }
   SkiffRun run;
   auto deadline = start + timeout;
   char buffer[4096];
   for (;;) {
      struct pollfd p {
         master, POLLIN, 0
      };
      // Waiting at most 50 ms at a time lets the deadline be checked even when the child prints
      // nothing.
      int ready = poll(&p, 1, 50);
      if (ready > 0) {
         ssize_t n = read(master, buffer, sizeof buffer);
         // EIO: the child closed the terminal (it exited).
         if (n <= 0) break;
         run.output.append(buffer, static_cast<size_t>(n));
         // The callback gets the whole output, not just the new piece, so it can find a prompt
         // that was split across two reads.
         if (onOutput) onOutput(master, run.output);
      }
      if (Clock::now() > deadline) break;
   }
   // After a deadline break this kills a child that is still running; after the terminal closed,
   // the child has the rest of the time to exit.
   reap(pid, deadline, &run);
   close(master);
   run.seconds = secondsSince(start);
   return run;
}

SkiffRun runSkiffIntoPipe(const std::vector<std::string> &args, const std::string &stderrFile,
                          std::chrono::milliseconds timeout, const std::function<bool(int)> &reader)
{
   clearInheritedSettings();
   std::vector<std::string> all{skiffPath()};
   all.insert(all.end(), args.begin(), args.end());
   std::vector<char *> argv = argvOf(all);
   int fds[2];
   // Close-on-exec leaves the child only the copy that dup2 makes as descriptor 1, because dup2
   // clears the flag on the copy.
   if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
   // The child's end is non-blocking: a full pipe answers EAGAIN.
   fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
   fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
   auto start = Clock::now();
   pid_t pid = fork();
   if (pid < 0) throw std::runtime_error("fork failed");
   if (pid == 0) {
      int err = open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(fds[1], 1);
      dup2(err, 2);
      execv(argv[0], argv.data());
      _exit(127);
   }
   // While the parent held the write end, the reader would never see end of file.
   close(fds[1]);
   SkiffRun run;
   auto deadline = start + timeout;
   bool reading = true;
   for (;;) {
      int status = 0;
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
         run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
         break;
      }
      if (Clock::now() > deadline) {
         // The deadline has already passed, so reap checks once more and then kills, setting
         // timedOut.
         reap(pid, deadline, &run);
         break;
      }
      if (reading) {
         reading = reader(fds[0]);
      } else {
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
   }
   // Bytes may remain in the pipe after the child is gone. The reader must return false at end of
   // file, or this loop does not finish; one that stopped earlier is not called again.
   if (reading) {
      while (reader(fds[0])) {
      }
   }
   close(fds[0]);
   run.seconds = secondsSince(start);
   // Only standard error lands in output here; what came through the pipe is seen by the reader
   // alone.
   run.output = skiff_test::fileExists(stderrFile) ? skiff_test::readFile(stderrFile) : "";
   return run;
}

SplitRun runSkiffSplit(const std::vector<std::string> &args, std::chrono::milliseconds timeout,
                       const std::string &stdinFile)
{
   clearInheritedSettings();
   std::vector<std::string> all{skiffPath()};
   all.insert(all.end(), args.begin(), args.end());
   std::vector<char *> argv = argvOf(all);
   skiff_test::ScratchDir dir("skiff-run");
   std::string outFile = dir.file("stdout");
   std::string errFile = dir.file("stderr");
   auto start = Clock::now();
   pid_t pid = fork();
   if (pid < 0) throw std::runtime_error("fork failed");
   if (pid == 0) {
      int in = open(stdinFile.empty() ? "/dev/null" : stdinFile.c_str(), O_RDONLY);
      int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // 126 tells a file that could not be opened from a failed execv, which gives 127.
      if (in < 0 || out < 0 || err < 0) _exit(126);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      execv(argv[0], argv.data());
      _exit(127);
   }
   SkiffRun run;
   // Both streams go to files, so the child cannot stall on a full pipe and nothing needs draining
   // while waiting.
   reap(pid, start + timeout, &run);
   SplitRun split;
   split.exitCode = run.exitCode;
   split.timedOut = run.timedOut;
   split.seconds = secondsSince(start);
   split.out = skiff_test::readFile(outFile);
   split.err = skiff_test::readFile(errFile);
   return split;
}

std::vector<nlohmann::json> parseJsonLines(const std::string &text)
{
   std::vector<nlohmann::json> objects;
   size_t start = 0;
   while (start < text.size()) {
      size_t end = text.find('\n', start);
      // For "{}\n{}\n" end is 2, then 5, and start reaches 6, the size, which ends the loop.
      // Without the last newline the second object throws here; empty text gives an empty list.
      if (end == std::string::npos) throw std::runtime_error("JSON output without a final newline");
      nlohmann::json object = nlohmann::json::parse(text.substr(start, end - start));
      if (!object.is_object()) throw std::runtime_error("not a JSON object: " + object.dump());
      objects.push_back(object);
      start = end + 1;
   }
   return objects;
}

// An unfinished last line is not counted: "a\nb" gives 1.
size_t lineCount(const std::string &text)
{
   return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

} // namespace skiff_tool_test
