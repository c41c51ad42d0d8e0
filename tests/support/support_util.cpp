/*
 * Does the system work behind the test fixtures: finding and probing TCP ports, running commands
 * with a time limit, owning temporary directories, and producing files with checkable content. The
 * probes portAccepts, waitForPort and httpStatusOf rest on connectWithin and report failure by
 * return value, while setup steps such as freePorts, runCommand and writeFile throw FixtureError.
 * runCommand builds a ChildPlan and opens the output before it forks, lets execChild turn the
 * child into the program, and has awaitCommand collect output and status. patternBytes computes
 * content from offset and seed alone, so a file can be checked without keeping a copy.
 */
#include "support_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

extern char **environ;

namespace skiff_test {

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int err)
{
   return std::string(std::strerror(err));
}

// Fills a sockaddr for a numeric IPv4 or IPv6 host. Returns its length, 0 on
// a host that is not a numeric address.
socklen_t makeAddress(const std::string &host, int port, sockaddr_storage *out)
{
   // The buffer is cleared first so that fields not set below, such as the IPv6 scope and flow
   // label, are zero. A port of 0 is kept and lets the kernel choose one at bind.
   std::memset(out, 0, sizeof(*out));
   auto *v4 = reinterpret_cast<sockaddr_in *>(out);
   if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(port));
      return sizeof(sockaddr_in);
   }
   auto *v6 = reinterpret_cast<sockaddr_in6 *>(out);
   if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      return sizeof(sockaddr_in6);
   }
   return 0;
}

std::string hostFor(const std::string &host)
{
   // makeAddress takes numeric addresses only, so this one name is mapped to IPv4 loopback here;
   // ::1 has to be asked for explicitly.
   return host == "localhost" ? std::string("127.0.0.1") : host;
}

// Owns one descriptor and closes it on destruction or reset; -1 means it holds none. Copying is
// deleted because two owners would close the same number twice, the second time perhaps hitting an
// unrelated file.
class Fd {
public:
   explicit Fd(int fd = -1) : fd_(fd) {}
   ~Fd() { reset(); }
   Fd(const Fd &) = delete;
   Fd &operator=(const Fd &) = delete;
   int get() const { return fd_; }
   void reset(int fd = -1)
   {
      if (fd_ >= 0) ::close(fd_);
      fd_ = fd;
   }

private:
   int fd_;
};

// Connects with a bounded wait. Returns the connected fd or -1.
int connectWithin(const std::string &host, int port, std::chrono::milliseconds timeout)
{
   sockaddr_storage addr;
   socklen_t len = makeAddress(hostFor(host), port, &addr);
   if (len == 0) return -1;
   // Non-blocking from the start, so that connect returns at once and poll can bound the wait. The
   // descriptor stays non-blocking for the caller, which the send and receive loop in httpStatusOf
   // relies on.
   int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
   if (fd < 0) return -1;
   int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), len);
   if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int ms = static_cast<int>(timeout.count());
      rc = ::poll(&p, 1, ms < 1 ? 1 : ms);
      if (rc == 1) {
         // A socket also becomes writable when the connect has failed, so SO_ERROR decides which
         // it was.
         int err = 0;
         socklen_t errLen = sizeof(err);
         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen);
         rc = err == 0 ? 0 : -1;
      } else {
         rc = -1;
      }
   }
   if (rc != 0) {
      ::close(fd);
      return -1;
   }
   return fd;
}

// Looks a bare name up in this process's PATH, then in two sbin directories that PATH may lack; an
// empty result means nothing was found. A name with a slash is returned unchecked, so a wrong one
// shows up only as exit code 127 from execChild.
std::string resolveProgram(const std::string &name)
{
   if (name.find('/') != std::string::npos) return name;
   const char *path = std::getenv("PATH");
   std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
   std::stringstream ss(dirs);
   std::string dir;
   while (std::getline(ss, dir, ':')) {
      if (dir.empty()) continue;
      std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
   }
   for (const char *dir2 : {"/usr/sbin", "/sbin"}) {
      std::string candidate = std::string(dir2) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
   }
   return std::string();
}

// Everything the child needs, prepared before fork(): after fork only
// async-signal-safe calls are allowed.
struct ChildPlan {
   std::string program;
   std::vector<std::string> args;
   std::vector<std::string> envStrings;
   // These point into the strings of args and envStrings and end with a null pointer. Once they
   // are set, changing the strings or copying the struct would leave pointers to the wrong
   // storage.
   std::vector<char *> argv;
   std::vector<char *> envp;
};

// Runs in the child and never returns. It gives the child its own process group, so that a timeout
// can kill its descendants too, then clears what execve would pass on: blocked signals, ignored
// signals and open descriptors.
[[noreturn]] void execChild(const ChildPlan &plan, int outFd)
{
   ::setpgid(0, 0);
   sigset_t none;
   sigemptyset(&none);
   ::sigprocmask(SIG_SETMASK, &none, nullptr);
   struct sigaction dfl;
   std::memset(&dfl, 0, sizeof(dfl));
   dfl.sa_handler = SIG_DFL;
   // Handlers are reset by execve anyway, but ignored signals would stay ignored in the new
   // program. SIGKILL and SIGSTOP can't be changed.
   for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
   }
   int devNull = ::open("/dev/null", O_RDONLY);
   if (devNull >= 0) ::dup2(devNull, 0);
   ::dup2(outFd, 1);
   ::dup2(outFd, 2);
   ::close_range(3, ~0U, 0);
   ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
   // Reached only if execve failed. The text lands in the command's output through descriptor 2,
   // and the caller sees exit code 127.
   static const char msg[] = "exec failed\n";
   ssize_t ignored = ::write(2, msg, sizeof(msg) - 1);
   (void)ignored;
   ::_exit(127);
}

} // namespace

// --- ports ----------------------------------------------------------------

std::vector<int> freePorts(std::size_t count, const std::string &host)
{
   // The sockets stay open until the function returns, so the kernel can't hand out the same port
   // twice within one call. After that nothing reserves the ports, and another process could take
   // one before the caller binds it.
   std::vector<std::unique_ptr<Fd>> held;
   std::vector<int> ports;
   for (std::size_t i = 0; i < count; ++i) {
      sockaddr_storage addr;
      socklen_t len = makeAddress(hostFor(host), 0, &addr);
      if (len == 0) throw FixtureError("freePort: not a numeric address: " + host);
      auto fd = std::make_unique<Fd>(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (fd->get() < 0) throw FixtureError("freePort: socket(): " + errnoText(errno));
      if (::bind(fd->get(), reinterpret_cast<sockaddr *>(&addr), len) != 0) {
         throw FixtureError("freePort: bind(" + host + ":0): " + errnoText(errno));
      }
      sockaddr_storage bound;
      socklen_t boundLen = sizeof(bound);
      ::getsockname(fd->get(), reinterpret_cast<sockaddr *>(&bound), &boundLen);
      int port = bound.ss_family == AF_INET
                    ? ntohs(reinterpret_cast<sockaddr_in *>(&bound)->sin_port)
                    : ntohs(reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port);
      ports.push_back(port);
      held.push_back(std::move(fd));
   }
   return ports;
}

// Binds a port but never listens on it, so connections are refused while the port stays taken. The
// destructor releases it.
RefusingPort::RefusingPort(const std::string &host) : host_(host)
{
   sockaddr_storage addr;
   socklen_t len = makeAddress(hostFor(host), 0, &addr);
   if (len == 0) throw FixtureError("RefusingPort: not a numeric address: " + host);
   fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd_ < 0) throw FixtureError("RefusingPort: socket(): " + errnoText(errno));
   if (::bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
      // close may change errno, so it is saved first. The socket has to be closed here because the
      // destructor does not run when a constructor throws.
      int error = errno;
      ::close(fd_);
      throw FixtureError("RefusingPort: bind(" + host + ":0): " + errnoText(error));
   }
   sockaddr_storage bound;
   socklen_t boundLen = sizeof(bound);
   ::getsockname(fd_, reinterpret_cast<sockaddr *>(&bound), &boundLen);
   port_ = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(&bound)->sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port);
}

RefusingPort::~RefusingPort()
{
   if (fd_ >= 0) ::close(fd_);
}

std::string RefusingPort::url() const
{
   // A colon marks a numeric IPv6 host, which a URL needs in brackets: ::1 becomes [::1].
   const bool v6 = host_.find(':') != std::string::npos;
   return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) + "/";
}

int freePort(const std::string &host)
{
   return freePorts(1, host).front();
}

bool portAccepts(int port, const std::string &host)
{
   int fd = connectWithin(host, port, std::chrono::milliseconds(500));
   if (fd < 0) return false;
   ::close(fd);
   return true;
}

// The inodes of the sockets listening on `port` in one of /proc/net/tcp,
// tcp6 (columns: sl local_address rem_address st ... inode).
static void listeningInodes(const char *table, int port, std::vector<std::string> *inodes)
{
   std::ifstream in(table);
   std::string line;
   std::getline(in, line); // the heading
   while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
         timeout >> inode;
      size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue; // 0A: LISTEN
      // The local address is a hex address, a colon and a hex port: a field ending in :1F90 is
      // port 8080.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes->push_back(inode);
   }
}

// Maps a port to pids in two steps: the kernel tables give the inodes of the listening sockets,
// then the fd links of each process are searched for them. A process whose fd directory can't be
// read is passed over, so its listener goes unreported.
std::vector<int> portListeners(int port)
{
   std::vector<std::string> inodes;
   listeningInodes("/proc/net/tcp", port, &inodes);
   listeningInodes("/proc/net/tcp6", port, &inodes);
   std::vector<int> pids;
   if (inodes.empty()) return pids;
   std::error_code ec;
   for (const auto &proc : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = proc.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code fdError;
      for (const auto &fd : std::filesystem::directory_iterator(proc.path() / "fd", fdError)) {
         std::error_code linkError;
         const std::string target = std::filesystem::read_symlink(fd.path(), linkError).string();
         bool match = false;
         for (const std::string &inode : inodes) {
            match = match || target == "socket:[" + inode + "]";
         }
         if (match) {
            // The break lists a process once even if several of its descriptors match. Processes
            // that share the socket after a fork are listed separately.
            pids.push_back(std::stoi(name));
            break;
         }
      }
   }
   return pids;
}

int sessionOf(int pid)
{
   std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
   std::string stat;
   if (!std::getline(in, stat)) return -1;
   // pid (comm) state ppid pgrp session ...; comm may hold spaces.
   size_t close = stat.rfind(')');
   if (close == std::string::npos) return -1;
   // Starting after the last bracket keeps a name with spaces or brackets from shifting the
   // fields: 42 (a b) S 1 40 39 yields session 39.
   std::istringstream rest(stat.substr(close + 1));
   std::string state;
   int ppid = 0, pgrp = 0, session = -1;
   rest >> state >> ppid >> pgrp >> session;
   return session;
}

bool sessionListensOn(int sid, int port)
{
   for (int pid : portListeners(port)) {
      if (sessionOf(pid) == sid) return true;
   }
   return false;
}

// The port is tried before the deadline is checked, so even a zero timeout makes one attempt. An
// attempt may itself wait up to 500 ms, so the call can return that much after the deadline.
bool waitForPort(int port, std::chrono::milliseconds timeout, const std::string &host)
{
   auto deadline = Clock::now() + timeout;
   for (;;) {
      if (portAccepts(port, host)) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
}

// Sends one GET and returns the three-digit status, or -1 if no connection or no usable status
// line is had in time. Reading stops at the first line end, so the size of the body does not
// matter.
int httpStatusOf(int port, const std::string &path, std::chrono::milliseconds timeout,
                 const std::string &host)
{
   auto deadline = Clock::now() + timeout;
   Fd fd(connectWithin(host, port, timeout));
   if (fd.get() < 0) return -1;
   std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + ":" + std::to_string(port) +
                         "\r\nConnection: close\r\n\r\n";
   std::size_t sent = 0;
   std::string reply;
   while (Clock::now() < deadline) {
      // POLLOUT is asked for only while request bytes remain. An idle socket is normally writable,
      // so poll would otherwise return at once and the loop would spin.
      short events = sent < request.size() ? (POLLOUT | POLLIN) : POLLIN;
      pollfd p{fd.get(), events, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The remainder is cut to whole milliseconds, so 1 is added to keep the last fraction from
      // becoming a zero wait.
      int rc = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (rc <= 0) break;
      if ((p.revents & POLLOUT) && sent < request.size()) {
         ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
         if (n < 0 && errno != EAGAIN && errno != EINTR) break;
         if (n > 0) sent += static_cast<std::size_t>(n);
      }
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
         char buf[512];
         ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
         if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
         if (n <= 0) break;
         reply.append(buf, static_cast<std::size_t>(n));
         if (reply.find("\r\n") != std::string::npos) break;
      }
   }
   // "HTTP/1.1 200 OK"
   if (reply.size() < 12 || reply.compare(0, 5, "HTTP/") != 0) return -1;
   std::size_t space = reply.find(' ');
   // In HTTP/1.1 200 the space is at index 8 and the digits at 9 to 11, so the text needs at least
   // 8 + 4 = 12 characters.
   if (space == std::string::npos || space + 4 > reply.size()) return -1;
   int code = 0;
   for (std::size_t i = space + 1; i < space + 4; ++i) {
      if (reply[i] < '0' || reply[i] > '9') return -1;
      code = code * 10 + (reply[i] - '0');
   }
   return code;
}

// --- scratch directories --------------------------------------------------

ScratchDir::ScratchDir(const std::string &prefix)
{
   std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
   std::vector<char> buf(tmpl.begin(), tmpl.end());
   buf.push_back('\0');
   if (::mkdtemp(buf.data()) == nullptr) {
      throw FixtureError("ScratchDir: mkdtemp(" + tmpl + "): " + errnoText(errno));
   }
   path_ = buf.data();
   // remove compares this pid, so a copy of the object in a forked child can't delete the parent's
   // tree.
   owner_ = ::getpid();
   const char *keepAll = std::getenv("SKIFF_TEST_KEEP_SCRATCH");
   keep_ = keepAll != nullptr && std::string(keepAll) == "1";
}

ScratchDir::~ScratchDir()
{
   if (!keep_) remove();
}

ScratchDir::ScratchDir(ScratchDir &&other) noexcept
    : path_(std::move(other.path_)), keep_(other.keep_), owner_(other.owner_)
{
   // A moved-from string has no guaranteed value. The explicit clear makes remove do nothing
   // there, which leaves one owner of the tree.
   other.path_.clear();
}

ScratchDir &ScratchDir::operator=(ScratchDir &&other) noexcept
{
   if (this != &other) {
      // The tree held so far is removed first, unless kept, because its path is about to be
      // overwritten.
      if (!keep_) remove();
      path_ = std::move(other.path_);
      keep_ = other.keep_;
      owner_ = other.owner_;
      other.path_.clear();
   }
   return *this;
}

std::string ScratchDir::file(const std::string &relative) const
{
   return path_ + "/" + relative;
}

// Ignores the keep flag, which the destructor and move assignment check before they call this.
// Clearing the path makes a second call do nothing.
void ScratchDir::remove()
{
   if (!path_.empty() && owner_ == ::getpid()) removeTree(path_);
   path_.clear();
}

void removeTree(const std::string &path)
{
   // Errors go into ec and are dropped, so neither a missing path nor leftovers are reported.
   std::error_code ec;
   std::filesystem::remove_all(path, ec);
}

// --- commands -------------------------------------------------------------

std::string describeCommand(const std::vector<std::string> &argv)
{
   std::string out;
   for (const auto &arg : argv) {
      if (!out.empty()) out += ' ';
      // An argument that is empty or has blanks or shell characters is quoted for the reader: exit
      // 3 becomes 'exit 3'. Quotes inside it are not escaped.
      bool plain = !arg.empty() && arg.find_first_of(" \t'\"\\$") == std::string::npos;
      out += plain ? arg : "'" + arg + "'";
   }
   return out;
}

namespace {

// The program, arguments and environment of a command, ready for exec.
ChildPlan planCommand(const std::vector<std::string> &argv, const CommandOptions &options)
{
   ChildPlan plan;
   plan.program = resolveProgram(argv[0]);
   if (plan.program.empty()) {
      throw FixtureError("runCommand: program not found: " + argv[0] +
                         " (is its package installed?)");
   }
   plan.args = argv;
   // Pointers are taken only after the vector of strings is filled, since growing it could move
   // them. Returning plan keeps them valid: it is either built in place or its vectors are moved,
   // and their elements stay put.
   for (auto &arg : plan.args) plan.argv.push_back(const_cast<char *>(arg.c_str()));
   plan.argv.push_back(nullptr);
   for (char **e = environ; e && *e; ++e) plan.envStrings.emplace_back(*e);
   for (const auto &extra : options.env) plan.envStrings.push_back(extra);
   for (auto &e : plan.envStrings) plan.envp.push_back(const_cast<char *>(e.c_str()));
   plan.envp.push_back(nullptr);
   return plan;
}

// Where the child's output goes: the output file, or a pipe whose read end
// is *readFd (-1 for a file).  Returns the child's end.
int openCommandOutput(const CommandOptions &options, int *readFd)
{
   *readFd = -1;
   if (!options.outputFile.empty()) {
      // O_APPEND keeps what the file already holds, and runCommand later returns the whole file,
      // earlier text included.
      int writeFd =
         ::open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (writeFd < 0) {
         throw FixtureError("runCommand: cannot open " + options.outputFile + ": " +
                            errnoText(errno));
      }
      return writeFd;
   }
   int fds[2];
   if (::pipe2(fds, O_CLOEXEC) != 0) throw FixtureError("runCommand: pipe: " + errnoText(errno));
   *readFd = fds[0];
   return fds[1];
}

// Appends what the pipe holds now to *output; closes it (*readFd = -1) at
// end of file.
void drainCommandOutput(int *readFd, std::string *output)
{
   if (*readFd < 0) return;
   char buf[4096];
   for (;;) {
      // runCommand makes the read end non-blocking, so an empty pipe gives -1 here and the
      // descriptor stays open for the next call.
      ssize_t n = ::read(*readFd, buf, sizeof(buf));
      if (n > 0) {
         output->append(buf, static_cast<std::size_t>(n));
         continue;
      }
      if (n == 0) {
         ::close(*readFd);
         *readFd = -1;
      }
      return;
   }
}

// Waits for the child until the deadline, reading its output meanwhile;
// kills its process group at the deadline.  Returns its wait status.
int awaitCommand(pid_t pid, Clock::time_point deadline, int *readFd, CommandResult *result)
{
   int status = 0;
   for (;;) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) return status;
      if (w < 0 && errno == ECHILD) {
         // SIGCHLD is ignored in this process: the child was reaped for us and
         // its status is lost.
         return W_EXITCODE(255, 0);
      }
      if (Clock::now() >= deadline) {
         // The negative pid below addresses the whole group, which takes background jobs along.
         // The blocking waitpid then reaps the child, so no zombie stays behind.
         result->timedOut = true;
         ::kill(-pid, SIGKILL);
         ::kill(pid, SIGKILL);
         ::waitpid(pid, &status, 0);
         return status;
      }
      if (*readFd >= 0) {
         // The 20 ms limit brings the loop back to check the child and the deadline. At end of
         // file *readFd becomes -1 and the loop sleeps instead, because poll on an ended pipe
         // would return at once.
         pollfd p{*readFd, POLLIN, 0};
         ::poll(&p, 1, 20);
         drainCommandOutput(readFd, &result->output);
      } else {
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
   }
}

} // namespace

// Runs a command to its end or its timeout. A child killed by a signal gives 128 plus the signal
// number, so a timeout normally shows 137 with timedOut set. Failures before the child runs throw
// FixtureError, but a failed execve appears as exit code 127.
CommandResult runCommand(const std::vector<std::string> &argv, const CommandOptions &options)
{
   if (argv.empty()) throw FixtureError("runCommand: empty command");
   ChildPlan plan = planCommand(argv, options);
   int readFd = -1;
   int writeFd = openCommandOutput(options, &readFd);

   pid_t pid = ::fork();
   if (pid < 0) {
      int err = errno;
      ::close(writeFd);
      if (readFd >= 0) ::close(readFd);
      throw FixtureError("runCommand: fork: " + errnoText(err));
   }
   // The child leaves here for good. The parent then drops its copy of the write end, because the
   // pipe could never reach end of file while that stayed open.
   if (pid == 0) execChild(plan, writeFd);
   ::close(writeFd);
   // Also set it from here: whichever runs first, the group exists before we
   // may need to kill it.
   ::setpgid(pid, pid);

   CommandResult result;
   if (readFd >= 0) ::fcntl(readFd, F_SETFL, O_NONBLOCK);
   int status = awaitCommand(pid, Clock::now() + options.timeout, &readFd, &result);
   // The child is gone; a daemon it left behind may still hold the pipe, so
   // take what is there now and do not wait for end of file.
   drainCommandOutput(&readFd, &result.output);
   if (readFd >= 0) ::close(readFd);
   // Read only after the child has ended. A background process may still append later, and that
   // text is not in the result.
   if (!options.outputFile.empty()) {
      std::ifstream in(options.outputFile, std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      result.output = ss.str();
   }
   if (WIFEXITED(status)) {
      result.exitCode = WEXITSTATUS(status);
   } else if (WIFSIGNALED(status)) {
      result.exitCode = 128 + WTERMSIG(status);
   }
   return result;
}

// --- files ------------------------------------------------------------------

std::string readFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   if (!in) throw FixtureError("readFile: cannot open " + path + ": " + errnoText(errno));
   std::ostringstream ss;
   ss << in.rdbuf();
   if (in.bad()) throw FixtureError("readFile: error reading " + path);
   return ss.str();
}

bool fileExists(const std::string &path)
{
   struct stat st;
   // stat follows symbolic links, so this is true for directories too and false for a link whose
   // target is gone.
   return ::stat(path.c_str(), &st) == 0;
}

void makeDirs(const std::string &path)
{
   std::error_code ec;
   std::filesystem::create_directories(path, ec);
   if (ec) throw FixtureError("makeDirs: " + path + ": " + ec.message());
}

void writeFile(const std::string &path, const std::string &content)
{
   auto parent = std::filesystem::path(path).parent_path();
   if (!parent.empty()) makeDirs(parent.string());
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   if (!out) throw FixtureError("writeFile: cannot create " + path + ": " + errnoText(errno));
   out.write(content.data(), static_cast<std::streamsize>(content.size()));
   // Closing before the check flushes the buffer, so a full disk shows up as a failed stream
   // instead of being lost in the destructor.
   out.close();
   if (!out) throw FixtureError("writeFile: error writing " + path);
}

std::string tailOfFile(const std::string &path, std::size_t lines)
{
   std::ifstream in(path, std::ios::binary);
   if (!in) return "(cannot read " + path + ")\n";
   std::vector<std::string> all;
   std::string line;
   while (std::getline(in, line)) all.push_back(line);
   if (all.empty()) return "(" + path + " is empty)\n";
   std::size_t first = all.size() > lines ? all.size() - lines : 0;
   std::string out;
   for (std::size_t i = first; i < all.size(); ++i) out += all[i] + "\n";
   return out;
}

// --- generated content and digests ------------------------------------------

unsigned char patternByteAt(std::uint64_t offset, std::uint32_t seed)
{
   // splitmix64 of the 8-byte block number, mixed with the seed.
   std::uint64_t z =
      (offset >> 3) + (static_cast<std::uint64_t>(seed) << 32) + 0x9E3779B97F4A7C15ULL;
   z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
   z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
   z ^= z >> 31;
   // One block number gives 8 bytes, and the low three offset bits pick one of them: offset 4321
   // is block 540, byte 1, so the shift is 8.
   return static_cast<unsigned char>(z >> ((offset & 7) * 8));
}

// A slice can be made on its own: patternBytes(333, 7, 4321) equals bytes 4321 to 4653 of the
// stream for seed 7.
std::string patternBytes(std::size_t size, std::uint32_t seed, std::uint64_t offset)
{
   std::string out(size, '\0');
   for (std::size_t i = 0; i < size; ++i) {
      out[i] = static_cast<char>(patternByteAt(offset + i, seed));
   }
   return out;
}

namespace {
struct DigestDeleter {
   void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

Digest newSha256()
{
   Digest ctx(EVP_MD_CTX_new());
   if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
      throw FixtureError("sha256: cannot initialise the digest");
   }
   return ctx;
}

std::string finishHex(EVP_MD_CTX *ctx)
{
   unsigned char md[EVP_MAX_MD_SIZE];
   unsigned int len = 0;
   if (EVP_DigestFinal_ex(ctx, md, &len) != 1) throw FixtureError("sha256: digest failed");
   static const char hex[] = "0123456789abcdef";
   std::string out;
   for (unsigned int i = 0; i < len; ++i) {
      // The high four bits come first, so 0xba becomes b and then a.
      out += hex[md[i] >> 4];
      out += hex[md[i] & 15];
   }
   return out;
}
} // namespace

std::string sha256Hex(const void *data, std::size_t size)
{
   Digest ctx = newSha256();
   EVP_DigestUpdate(ctx.get(), data, size);
   return finishHex(ctx.get());
}

std::string sha256Hex(const std::string &data)
{
   return sha256Hex(data.data(), data.size());
}

std::string sha256OfFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   if (!in) throw FixtureError("sha256OfFile: cannot open " + path + ": " + errnoText(errno));
   Digest ctx = newSha256();
   std::vector<char> buf(1 << 16);
   while (in) {
      // The last read can come back short and set eof, yet its bytes still count. That is why
      // gcount is hashed before the loop condition is tested again.
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      std::streamsize n = in.gcount();
      if (n > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
   }
   if (in.bad()) throw FixtureError("sha256OfFile: error reading " + path);
   return finishHex(ctx.get());
}

// Writes the pattern and hashes it in one pass, so the returned digest describes the intended
// bytes; comparing it with sha256OfFile checks what reached the file. Working in 64 KiB chunks
// keeps memory use independent of size.
std::string writePatternFile(const std::string &path, std::uint64_t size, std::uint32_t seed)
{
   auto parent = std::filesystem::path(path).parent_path();
   if (!parent.empty()) makeDirs(parent.string());
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   if (!out)
      throw FixtureError("writePatternFile: cannot create " + path + ": " + errnoText(errno));
   Digest ctx = newSha256();
   const std::uint64_t chunk = 1 << 16;
   for (std::uint64_t offset = 0; offset < size; offset += chunk) {
      // The last chunk is cut to what is left: for size 200001 the fourth block has 200001 -
      // 196608 = 3393 bytes.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - offset));
      std::string block = patternBytes(n, seed, offset);
      out.write(block.data(), static_cast<std::streamsize>(n));
      EVP_DigestUpdate(ctx.get(), block.data(), n);
   }
   out.close();
   if (!out) throw FixtureError("writePatternFile: error writing " + path);
   return finishHex(ctx.get());
}

} // namespace skiff_test
