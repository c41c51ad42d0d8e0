/*
 * Runs httpbin under gunicorn as a background daemon and builds the URLs that reach it. The
 * constructor settles tls_ and then has startWithRetries call startOnce up to five times, each
 * attempt with a new scratch directory and port. startOnce turns the options into a command line
 * plus readiness conditions, and process_ holds the server until stop().
 */
#include "httpbin_server.h"

#include <signal.h>

namespace skiff_test {

Httpbin::Httpbin(const HttpbinOptions &options)
{
   // True when exactly one of the two is set; throws before anything is started.
   if (options.certFile.empty() != options.keyFile.empty()) {
      throw FixtureError("Httpbin: give both certFile and keyFile, or neither");
   }
   tls_ = !options.certFile.empty();
   startWithRetries(5, [&](std::string *message) { return startOnce(options, message); });
}

Httpbin::~Httpbin()
{
   stop();
}

void Httpbin::stop()
{
   process_.stop();
}

std::string Httpbin::baseUrl() const
{
   return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string Httpbin::url(const std::string &path) const
{
   return baseUrl() + path;
}

DaemonProcess::Failure Httpbin::startOnce(const HttpbinOptions &options, std::string *message)
{
   // A retry comes through here too: the old server has to be down before its directory, which
   // holds its PID file and log, is given up.
   process_.stop();
   scratch_.reset();
   scratch_ = std::make_unique<ScratchDir>("skiff-httpbin");
   const std::string d = dir();
   port_ = freePort();
   const std::string bind = "127.0.0.1:" + std::to_string(port_);

   DaemonLaunch launch;
   launch.name = "httpbin";
   // Debian's interpreter, whatever python is first on PATH or in PYTHONPATH.
   launch.argv = {"/usr/bin/env",
                  "-u",
                  "PYTHONPATH",
                  "/usr/bin/python3",
                  "-m",
                  "gunicorn",
                  "-b",
                  bind,
                  "-w",
                  std::to_string(options.workers),
                  "-k",
                  "gthread",
                  "--threads",
                  std::to_string(options.threads),
                  "--daemon",
                  "--pid",
                  d + "/gunicorn.pid",
                  "--error-logfile",
                  logFile(),
                  "--graceful-timeout",
                  "1",
                  "--chdir",
                  d};
   if (tls_) {
      launch.argv.insert(launch.argv.end(),
                         {"--certfile", options.certFile, "--keyfile", options.keyFile});
   }
   launch.argv.push_back("httpbin:app");
   launch.pidFile = d + "/gunicorn.pid";
   launch.logFile = logFile();
   launch.launchLog = d + "/launch.log";
   launch.ports = {port_};
   // Written once the listening socket is bound: proof the port is ours.
   launch.readyLogLine = "Listening at: " + std::string(tls_ ? "https" : "http") + "://" + bind;
   // gunicorn binds before its workers have loaded the application, so an open port alone proves
   // little; a 204 shows that a worker answers. Over TLS the ports and the log line decide.
   if (!tls_) {
      // Copied so that the lambda captures a plain value and not this.
      int port = port_;
      launch.readyCheck = [port]() {
         return httpStatusOf(port, "/status/204", std::chrono::seconds(5)) == 204;
      };
   }
   // gunicorn's quick shutdown: SIGTERM waits for the graceful timeout.
   launch.stopSignal = SIGINT;
   launch.startTimeout = std::chrono::seconds(20);
   return startKeepingScratchOnFailure(process_, launch, *scratch_, message);
}

} // namespace skiff_test
