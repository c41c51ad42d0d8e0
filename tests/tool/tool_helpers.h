// Running the built skiff command in end-to-end tests: plainly (output to
// a pipe), on a pseudo-terminal, or with standard output on a pipe the
// test controls.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace skiff_tool_test {

// Path of the skiff binary under test.
const char *skiffPath();

struct SkiffRun {
   int exitCode = -1;
   bool timedOut = false;
   std::string output; // stdout and stderr interleaved
   double seconds = 0; // wall-clock time of the run
};

// Runs skiff with args (stdin /dev/null), at most `timeout`. `env` adds
// NAME=value pairs; NORVALE_HTTPSPROXY and NORVALE_SKIFF_TRACE are not
// inherited from the test's environment.
SkiffRun runSkiff(const std::vector<std::string> &args,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60),
                  const std::vector<std::string> &env = {});

// Runs skiff on a pseudo-terminal of 120 columns and 40 rows (stdin,
// stdout and stderr all on it).  onOutput is called with the master side
// and everything read so far each time more arrives; it may write input.
// typedAhead is written to the terminal as soon as skiff is started, before
// it can have printed or read anything.
SkiffRun
runSkiffOnPty(const std::vector<std::string> &args, std::chrono::milliseconds timeout,
              const std::function<void(int master, const std::string &soFar)> &onOutput = nullptr,
              const std::string &typedAhead = "");

// Runs skiff with standard output on a non-blocking pipe and standard
// error in `stderrFile`.  reader is called with the read side of the pipe
// (non-blocking) until it returns false or skiff exits.
SkiffRun runSkiffIntoPipe(const std::vector<std::string> &args, const std::string &stderrFile,
                          std::chrono::milliseconds timeout,
                          const std::function<bool(int readFd)> &reader);

// A run with standard output and standard error apart.
struct SplitRun {
   int exitCode = -1;
   bool timedOut = false;
   std::string out;
   std::string err;
   double seconds = 0;
};

// Runs skiff with standard input from `stdinFile` (/dev/null when empty),
// at most `timeout`.
SplitRun runSkiffSplit(const std::vector<std::string> &args,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60),
                       const std::string &stdinFile = "");

// The objects of --json output, one per line; throws on a line that is not
// one JSON object.
std::vector<nlohmann::json> parseJsonLines(const std::string &text);

// Number of '\n' in text.
size_t lineCount(const std::string &text);

} // namespace skiff_tool_test
