// A real nginx on free loopback ports, configured per test.
//
//   skiff_test::Nginx server(skiff_test::NginxConfig()
//                                .standardLocations()
//                                .patternFile("big.bin", 1 << 20)
//                                .location("location = /teapot { return 418; }"));
//   fetch(server.url("/hello.txt"));
//
// Verbatim text may use these placeholders, replaced when the config is
// written: {{dir}} (scratch directory), {{docroot}}, {{htpasswd}},
// {{port}} (plain port), {{tls_port}} (first TLS port).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "support_util.h"

namespace skiff_test {

class NginxConfig {
public:
   // Loads the echo module (echo, echo_sleep, echo_read_request_body, ...).
   NginxConfig &echoModule();
   // One or more location blocks, verbatim, in every server block.
   NginxConfig &location(const std::string &block);
   // Verbatim directives at server level (every server block) or http level.
   NginxConfig &serverDirectives(const std::string &text);
   NginxConfig &httpDirectives(const std::string &text);
   // A file in the document root (relative path, parents created).
   NginxConfig &file(const std::string &relativePath, const std::string &content);
   // A file of `size` patternBytes(size, seed).
   NginxConfig &patternFile(const std::string &relativePath, std::uint64_t size,
                            std::uint32_t seed = 0);
   // Adds a TLS listener on its own port with this certificate and key
   // (TLSv1.2 and TLSv1.3). Call again for more listeners, each with its own
   // certificate: tlsPort(0), tlsPort(1), ... in call order.
   NginxConfig &tls(const std::string &certFile, const std::string &keyFile);
   // TLS listeners ask for a client certificate signed by `caFile`;
   // `required` answers 400 without one, otherwise it is optional.
   NginxConfig &clientCertificates(const std::string &caFile, bool required = true);
   // TLS listeners also offer HTTP/2 (ALPN h2).
   NginxConfig &http2();
   // Also listen on [::1] with the same port numbers.
   NginxConfig &ipv6();
   // The user and password accepted under /auth/ (and in {{htpasswd}}).
   // Defaults: "skiff" / "secret".
   NginxConfig &basicAuth(const std::string &user, const std::string &password);
   // The ready-made locations listed in tests/support/README.md (redirects,
   // auth, slow bodies, stalls, body echo and sink, cookies, ...). Loads the
   // echo module.
   NginxConfig &standardLocations();

private:
   friend class Nginx;
   struct File {
      std::string path;
      std::string content;
      bool pattern = false;
      std::uint64_t size = 0;
      std::uint32_t seed = 0;
   };
   struct Tls {
      std::string cert;
      std::string key;
   };
   bool echo_ = false;
   bool standard_ = false;
   bool http2_ = false;
   bool ipv6_ = false;
   std::string clientCa_;
   bool clientRequired_ = true;
   std::string user_ = "skiff";
   std::string password_ = "secret";
   std::vector<std::string> locations_;
   std::vector<std::string> serverText_;
   std::vector<std::string> httpText_;
   std::vector<File> files_;
   std::vector<Tls> tls_;
};

class Nginx {
public:
   // Starts nginx (workers run as root when we are root). Throws FixtureError
   // naming the log when it does not come up within a few seconds.
   explicit Nginx(const NginxConfig &config = NginxConfig());
   ~Nginx();
   Nginx(const Nginx &) = delete;
   Nginx &operator=(const Nginx &) = delete;

   int port() const { return port_; }
   // PID of the master process (from its PID file).
   pid_t pid() const { return process_.pid(); }
   // Port of the index-th tls() listener; throws when there is none.
   int tlsPort(std::size_t index = 0) const;
   std::size_t tlsCount() const { return tlsPorts_.size(); }

   // "http://127.0.0.1:PORT" and that + path ("/x").
   std::string baseUrl() const;
   std::string url(const std::string &path) const;
   // "https://HOST:TLSPORT" + path. The test certificates cover localhost,
   // 127.0.0.1 and ::1.
   std::string tlsUrl(const std::string &path, std::size_t index = 0,
                      const std::string &host = "127.0.0.1") const;

   const std::string &dir() const { return scratch_->path(); }
   std::string docRoot() const { return scratch_->file("html"); }
   std::string errorLog() const { return scratch_->file("error.log"); }
   std::string configFile() const { return scratch_->file("nginx.conf"); }

   // Files can be added while nginx runs; it serves them at once.
   void writeFile(const std::string &relativePath, const std::string &content) const;
   // Writes patternBytes(size, seed) and returns their SHA-256 (hex).
   std::string writePatternFile(const std::string &relativePath, std::uint64_t size,
                                std::uint32_t seed = 0) const;

   // Stops now (the destructor does it too).
   void stop();

private:
   DaemonProcess::Failure startOnce(const NginxConfig &config, std::string *message);
   std::string render(const NginxConfig &config) const;

   std::unique_ptr<ScratchDir> scratch_;
   DaemonProcess process_;
   int port_ = 0;
   std::vector<int> tlsPorts_;
};

} // namespace skiff_test
