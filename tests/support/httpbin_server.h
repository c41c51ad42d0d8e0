// httpbin (Debian's python3-httpbin) under gunicorn on a free loopback port:
// echo of method, headers and body, /status/N, redirects, cookies, basic and
// digest auth, /drip, /delay/N, /bytes/N, /stream-bytes/N, ...
#pragma once

#include <memory>
#include <string>

#include "daemon_process.h"
#include "support_util.h"

namespace skiff_test {

struct HttpbinOptions {
   // Serve HTTPS with this certificate and key (both set) instead of HTTP.
   std::string certFile;
   std::string keyFile;
   int workers = 2;
   int threads = 16;
};

class Httpbin {
public:
   // Starts gunicorn and waits until a request is really answered (the
   // workers boot in a second or two). Throws FixtureError naming the log.
   explicit Httpbin(const HttpbinOptions &options = HttpbinOptions());
   ~Httpbin();
   Httpbin(const Httpbin &) = delete;
   Httpbin &operator=(const Httpbin &) = delete;

   int port() const { return port_; }
   // PID of the master process (from its PID file).
   pid_t pid() const { return process_.pid(); }
   bool tls() const { return tls_; }
   // "http://127.0.0.1:PORT" ("https://" with TLS) and that + path.
   std::string baseUrl() const;
   std::string url(const std::string &path) const;
   std::string logFile() const { return scratch_->file("gunicorn.log"); }
   const std::string &dir() const { return scratch_->path(); }

   void stop();

private:
   DaemonProcess::Failure startOnce(const HttpbinOptions &options, std::string *message);

   std::unique_ptr<ScratchDir> scratch_;
   DaemonProcess process_;
   int port_ = 0;
   bool tls_ = false;
};

} // namespace skiff_test
