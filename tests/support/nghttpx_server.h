// An HTTP/2 front on free loopback ports: nghttpx, passing every request to
// a backend (usually an Nginx of the test) over HTTP/1.1.
//
//   skiff_test::Nginx backend(skiff_test::NginxConfig().standardLocations());
//   skiff_test::Nghttpx front(skiff_test::NghttpxOptions{backend.port()});
//   fetch(front.tlsUrl("/hello.txt"));    // h2 (ALPN) or HTTP/1.1 over TLS
//   fetch(front.plainUrl("/hello.txt"));  // h2c with prior knowledge, or HTTP/1.1
#pragma once

#include <memory>
#include <string>

#include "daemon_process.h"
#include "support_util.h"

namespace skiff_test {

struct NghttpxOptions {
   int backendPort = 0; // required: a plain HTTP/1.1 server on 127.0.0.1
   // The TLS listener's certificate and key; empty: TestCerts::get()'s
   // serverCert and serverKey (vouched for by its caFile).
   std::string certFile;
   std::string keyFile;
   // Streams one client connection may carry at once (nghttpx's default).
   int maxConcurrentStreams = 100;
};

class Nghttpx {
public:
   // Starts nghttpx with one worker. Throws FixtureError naming the log when
   // it does not come up within a few seconds.
   explicit Nghttpx(const NghttpxOptions &options);
   ~Nghttpx();
   Nghttpx(const Nghttpx &) = delete;
   Nghttpx &operator=(const Nghttpx &) = delete;

   // TLS listener: ALPN offers h2 and http/1.1.
   int tlsPort() const { return tlsPort_; }
   // Plain listener: HTTP/2 with prior knowledge (h2c) and HTTP/1.1.
   int plainPort() const { return plainPort_; }
   pid_t pid() const { return process_.pid(); }
   std::string tlsUrl(const std::string &path) const;
   std::string plainUrl(const std::string &path) const;
   std::string errorLog() const { return scratch_->file("error.log"); }

   void stop();

private:
   DaemonProcess::Failure startOnce(const NghttpxOptions &options, std::string *message);

   std::unique_ptr<ScratchDir> scratch_;
   DaemonProcess process_;
   int tlsPort_ = 0;
   int plainPort_ = 0;
};

} // namespace skiff_test
