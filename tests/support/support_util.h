// Small helpers shared by the test fixtures: ports, scratch directories,
// child commands with a timeout, files and digests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace skiff_test {

// Thrown by every fixture when it cannot do its job. The message names the
// server or helper that failed and, for servers, where its log is.
class FixtureError : public std::runtime_error {
public:
   using std::runtime_error::runtime_error;
};

// --- ports ----------------------------------------------------------------

// A TCP port that was free on `host` a moment ago (bind to port 0, read the
// port, release it). Another process may take it before the caller binds, so
// the servers retry with a new port when their bind fails.
int freePort(const std::string &host = "127.0.0.1");

// `count` distinct free ports (all held open at once while picking them).
std::vector<int> freePorts(std::size_t count, const std::string &host = "127.0.0.1");

// A port on which every connection is refused for as long as the object
// lives: a socket is bound to it and never listens, so no other process
// can take the port meanwhile (a port from freePort() may be taken by
// another test's server at once, which then answers instead).
class RefusingPort {
public:
   explicit RefusingPort(const std::string &host = "127.0.0.1");
   ~RefusingPort();
   RefusingPort(const RefusingPort &) = delete;
   RefusingPort &operator=(const RefusingPort &) = delete;
   int port() const { return port_; }
   // "http://HOST:PORT/"
   std::string url() const;

private:
   std::string host_;
   int fd_ = -1;
   int port_ = 0;
};

// True when a TCP connect to host:port succeeds right now.
bool portAccepts(int port, const std::string &host = "127.0.0.1");

// The processes holding a TCP socket that listens on `port` (any address,
// IPv4 or IPv6), read from /proc.  A port just released may be taken at
// once by a server of another process (every test takes ports from the
// kernel), so a test that a stopped server left nothing asks who listens,
// not whether something does.
std::vector<int> portListeners(int port);

// The session of a process (from /proc/PID/stat), -1 when it is gone.
// A daemon runs in a session of its own (asked while it runs: a daemon
// that forks is not its session's leader), and its children stay in it
// after the daemon dies.
int sessionOf(int pid);

// True when a process of session `sid` still listens on `port`.
bool sessionListensOn(int sid, int port);

// Polls until host:port accepts a connection or `timeout` passes.
bool waitForPort(int port, std::chrono::milliseconds timeout,
                 const std::string &host = "127.0.0.1");

// Sends "GET path HTTP/1.0" over plain TCP and returns the status code of the
// answer, or -1 when there is none within `timeout`. Used to check that a
// server really answers HTTP, without libcurl.
int httpStatusOf(int port, const std::string &path, std::chrono::milliseconds timeout,
                 const std::string &host = "127.0.0.1");

// --- scratch directories --------------------------------------------------

// A fresh directory under /tmp (mkdtemp), removed with its contents by the
// destructor unless keep() was called (or SKIFF_TEST_KEEP_SCRATCH=1 is set
// in the environment, to look at configs and logs after a run).
class ScratchDir {
public:
   explicit ScratchDir(const std::string &prefix = "skiff-test");
   ~ScratchDir();
   ScratchDir(const ScratchDir &) = delete;
   ScratchDir &operator=(const ScratchDir &) = delete;
   ScratchDir(ScratchDir &&other) noexcept;
   ScratchDir &operator=(ScratchDir &&other) noexcept;

   const std::string &path() const { return path_; }
   // path() + "/" + relative
   std::string file(const std::string &relative) const;
   // Leave the directory on disk (for instance to keep a failed server's log).
   void keep() { keep_ = true; }
   // Remove now; safe to call twice.
   void remove();

private:
   std::string path_;
   bool keep_ = false;
   int owner_ = 0; // pid of the creator: a forked copy never removes it
};

// Removes a file or a directory tree; missing paths are fine.
void removeTree(const std::string &path);

// --- commands -------------------------------------------------------------

struct CommandResult {
   int exitCode = -1;     // exit status, 128 + signal when killed, 255 when
                          // lost (SIGCHLD ignored by this process)
   bool timedOut = false; // killed because it ran past the timeout
   std::string output;    // stdout and stderr interleaved
};

struct CommandOptions {
   std::chrono::milliseconds timeout{30000};
   // When set, the child's stdout and stderr go to this file (appended)
   // instead of a pipe. Use it for programs that daemonise: their background
   // half may keep its inherited output descriptors open for ever.
   std::string outputFile;
   // Extra environment variables ("NAME=value"), on top of the current ones.
   std::vector<std::string> env;
};

// Runs argv[0] (looked up in PATH when it has no slash) with stdin from
// /dev/null, in its own process group, with no descriptors of ours but
// 0/1/2. Waits for it to exit, at most `timeout`; then kills its group.
// Throws FixtureError when the program cannot be started at all.
CommandResult runCommand(const std::vector<std::string> &argv, const CommandOptions &options = {});

// "a b 'c d'" style rendering of argv, for messages.
std::string describeCommand(const std::vector<std::string> &argv);

// --- files ------------------------------------------------------------------

std::string readFile(const std::string &path); // throws FixtureError
bool fileExists(const std::string &path);
// Creates missing parent directories. Throws FixtureError.
void writeFile(const std::string &path, const std::string &content);
void makeDirs(const std::string &path);
// The last `lines` lines of a file, or a note that it cannot be read.
std::string tailOfFile(const std::string &path, std::size_t lines = 30);

// --- generated content and digests ------------------------------------------

// Deterministic bytes: byte i depends on i and seed only, with no short
// period, so a shifted, repeated or missing slice never matches.
unsigned char patternByteAt(std::uint64_t offset, std::uint32_t seed = 0);
std::string patternBytes(std::size_t size, std::uint32_t seed = 0, std::uint64_t offset = 0);
// Streams `size` pattern bytes to `path` and returns their SHA-256 (hex).
std::string writePatternFile(const std::string &path, std::uint64_t size, std::uint32_t seed = 0);

std::string sha256Hex(const void *data, std::size_t size);
std::string sha256Hex(const std::string &data);
std::string sha256OfFile(const std::string &path); // throws FixtureError

} // namespace skiff_test
