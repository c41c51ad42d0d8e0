// skiff: fetches (and sends to) many URLs at once on one libuv loop, with
// the Skiff library doing the HTTP work.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <uv.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "display.h"
#include "options.h"
#include "skiff.h"
#include "skiff_uv.h"
#include "transfers.h"

using namespace skiff_cli;

namespace {

struct LogTarget {
   Display *display;
   bool verbose;
   bool quiet;
};

// Library messages: everything in trace mode, warnings otherwise.
void SKIFF_CALL logProc(int level, const char *message, void *clientData)
{
   const LogTarget *target = static_cast<const LogTarget *>(clientData);
   if (target->verbose || (level != SKIFF_LOG_INFO && !target->quiet)) {
      target->display->message(message);
   }
}

void onSignal(uv_signal_t *handle, int)
{
   static_cast<Manager *>(handle->data)->interrupt();
}

std::string readWholeFile(const std::string &path)
{
   FILE *file = fopen(path.c_str(), "rb");
   if (file == nullptr) throw UsageError("-b: cannot read " + path + ": " + strerror(errno));
   std::string content;
   char buffer[8192];
   size_t n;
   while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
   bool failed = ferror(file) != 0;
   fclose(file);
   if (failed) throw UsageError("-b: cannot read " + path);
   return content;
}

void writeWholeFile(const std::string &path, const std::string &content)
{
   // Never through a symbolic link: it could point at any file.
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
   bool ok = fd >= 0;
   size_t done = 0;
   while (ok && done < content.size()) {
      ssize_t n = write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
   }
   if (fd >= 0 && close(fd) != 0) ok = false;
   if (!ok) throw UsageError("cannot write the cookie file " + path + ": " + strerror(errno));
}

// The cookie file of the run: the -c file, which starts with the cookies
// of the -b file when both are given; with -b alone a private copy of it,
// so the -b file itself is left as it is.  "" for no cookie file.
std::string prepareCookies(const Options &options, std::string *tempPath)
{
   std::string jar = options.cookieWrite;
   if (options.cookieRead.empty() || options.cookieRead == options.cookieWrite) return jar;
   std::string content = readWholeFile(options.cookieRead);
   if (jar.empty()) {
      const char *dir = getenv("TMPDIR");
      std::string pattern =
         std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/skiff-cookies-XXXXXX";
      std::vector<char> name(pattern.begin(), pattern.end());
      name.push_back('\0');
      int fd = mkstemp(name.data());
      if (fd < 0) throw UsageError(std::string("cannot make a cookie file: ") + strerror(errno));
      close(fd);
      jar = name.data();
      *tempPath = jar;
   }
   writeWholeFile(jar, content);
   return jar;
}

// A single body shown on the terminal is all that is shown there, as with
// curl: no start, end or summary lines glued to it (failures still are).
bool bodyOnlyOnTerminal(const Options &options, const std::vector<Job> &jobs)
{
   return jobs.size() == 1 && jobs[0].output.empty() && isatty(STDOUT_FILENO) && !options.verbose;
}

Display::Mode chooseMode(const Options &options, const std::vector<Job> &jobs)
{
   if (options.silent) return options.showError ? Display::Mode::Quiet : Display::Mode::Silent;
   if (options.quiet || bodyOnlyOnTerminal(options, jobs)) return Display::Mode::Quiet;
   if (!isatty(STDERR_FILENO)) return Display::Mode::Plain;
   // A body printed on the same terminal would be torn by live lines.
   for (const Job &job : jobs) {
      if (job.output.empty() && isatty(STDOUT_FILENO)) return Display::Mode::Plain;
   }
   return Display::Mode::Live;
}

} // namespace

int main(int argc, char **argv)
{
   // A closed pipe on standard output is a write error of that transfer.
   signal(SIGPIPE, SIG_IGN);

   Options options;
   std::vector<Job> jobs;
   std::string jarPath;
   std::string tempJar;
   try {
      options = parseOptions(argc, argv);
      if (options.help) {
         fputs(helpText(), stdout);
         return kExitOk;
      }
      if (options.version) {
         printf("skiff %d.%d.%d\n", SKIFF_VERSION_MAJOR, SKIFF_VERSION_MINOR, SKIFF_VERSION_PATCH);
         return kExitOk;
      }
      jobs = planJobs(options);
      completeCredentials(options);
      jarPath = prepareCookies(options, &tempJar);
   } catch (const UsageError &error) {
      fprintf(stderr, "skiff: %s\n", maskUrl(error.what()).c_str());
      if (!tempJar.empty()) unlink(tempJar.c_str());
      return kExitUsage;
   }

   // The library reads its trace switch when it is initialised.
   if (options.verbose) setenv("NORVALE_SKIFF_TRACE", "1", 1);
   Display display(chooseMode(options, jobs));
   LogTarget target{&display, options.verbose, options.quiet};
   Skiff_SetLogProc(logProc, &target);

   uv_loop_t loop;
   uv_loop_init(&loop);
   // --parallel-max transfers may run at once to one HTTP/1.x server, as
   // with curl; an HTTP/2 server gets them as streams of one connection.
   if (!SkiffUv_Attach(&loop) ||
       !Skiff_InitEx(SkiffUv_Register, SkiffUv_Remove, options.parallelMax) ||
       !Skiff_SetMaxOriginConnections(options.parallelMax)) {
      fprintf(stderr, "skiff: cannot initialise the HTTP library\n");
      return kExitTransfer;
   }
   SkiffCookieJar *jar = jarPath.empty() ? nullptr : Skiff_CreateCookieFile(jarPath.c_str());
   SkiffBandwidthGroup *group = nullptr;
   if (options.limitRate > 0 || options.limitUpload > 0) {
      group = Skiff_CreateBandwidthGroup(options.limitUpload, options.limitRate);
   }

   int code = kExitOk;
   {
      Manager manager(&loop, options, jobs, display, jar, group);
      uv_signal_t signals[2];
      const int numbers[2] = {SIGINT, SIGTERM};
      for (int i = 0; i < 2; i++) {
         uv_signal_init(&loop, &signals[i]);
         signals[i].data = &manager;
         uv_signal_start(&signals[i], onSignal, numbers[i]);
         uv_unref(reinterpret_cast<uv_handle_t *>(&signals[i]));
      }
      manager.start();
      if (!manager.finished()) uv_run(&loop, UV_RUN_DEFAULT);
      if (!manager.finished()) manager.abandon();
      for (uv_signal_t &handle : signals)
         uv_close(reinterpret_cast<uv_handle_t *>(&handle), nullptr);
      display.clear();
      if (!options.quiet && !options.silent && !bodyOnlyOnTerminal(options, jobs)) {
         manager.printSummary();
      }
      if (options.json) manager.printJsonSummary();
      code = manager.exitCode();
   }

   // Every request is freed by now.
   Skiff_DeleteBandwidthGroup(group);
   Skiff_FreeCookieJar(jar);
   Skiff_Shutdown();
   SkiffUv_Detach();
   uv_run(&loop, UV_RUN_DEFAULT);
   uv_loop_close(&loop);
   Skiff_SetLogProc(nullptr, nullptr);
   if (!tempJar.empty()) unlink(tempJar.c_str());
   if (!options.password.empty()) memset(&options.password[0], 0, options.password.size());
   return code;
}
