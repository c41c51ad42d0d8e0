// Forward proxies on free loopback ports: tinyproxy (HTTP proxy and CONNECT
// tunnels) and dante (SOCKS4 and SOCKS5).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "support_util.h"

namespace skiff_test {

struct TinyproxyOptions {
   // When `user` is set, the proxy asks for Basic credentials (407 without
   // them; this tinyproxy answers wrong ones with 401, not 407).
   std::string user;
   std::string password;
   // Only 127.0.0.1, localhost and ::1 may be reached; any other host gets
   // 403 "Filtered" at once, with no DNS lookup. Keep it on: it is how a test
   // sees that a request went through the proxy, and it keeps traffic local.
   bool loopbackOnly = true;
   // Ports CONNECT may reach; empty allows every port.
   std::vector<int> connectPorts;
   // Appears in the Via header the proxy adds: "Via: 1.1 NAME (tinyproxy/1.11.1)".
   std::string viaName = "skiff-test-proxy";
};

class Tinyproxy {
public:
   explicit Tinyproxy(const TinyproxyOptions &options = TinyproxyOptions());
   ~Tinyproxy();
   Tinyproxy(const Tinyproxy &) = delete;
   Tinyproxy &operator=(const Tinyproxy &) = delete;

   int port() const { return port_; }
   pid_t pid() const { return process_.pid(); }
   // "http://127.0.0.1:PORT", for CURLOPT_PROXY.
   std::string url() const;
   // Substring of the Via header tinyproxy adds to forwarded requests and to
   // their responses (not to what flows inside a CONNECT tunnel).
   std::string viaMarker() const { return via_ + " (tinyproxy/"; }

   std::string logFile() const { return scratch_->file("tinyproxy.log"); }
   std::string log() const;
   // How many times the proxy opened a connection to 127.0.0.1:port or
   // localhost:port, for plain requests and CONNECT tunnels alike. It logs
   // this before connecting, so the count is complete once a request through
   // it has got its answer.
   std::size_t upstreamConnections(int port) const;

   void stop();

private:
   DaemonProcess::Failure startOnce(const TinyproxyOptions &options, std::string *message);

   std::unique_ptr<ScratchDir> scratch_;
   DaemonProcess process_;
   int port_ = 0;
   std::string via_;
};

struct SocksOptions {
   // Destinations clients may connect to (dante syntax); others are refused
   // with SOCKS4 code 91 / SOCKS5 "not allowed by ruleset".
   std::string allowedDestinations = "127.0.0.0/8";
};

// dante: SOCKS4 and SOCKS5 without authentication. SOCKS4a (a host name in
// the request) is not supported by dante.
class Socks4Proxy {
public:
   explicit Socks4Proxy(const SocksOptions &options = SocksOptions());
   ~Socks4Proxy();
   Socks4Proxy(const Socks4Proxy &) = delete;
   Socks4Proxy &operator=(const Socks4Proxy &) = delete;

   int port() const { return port_; }
   pid_t pid() const { return process_.pid(); }
   // "socks4://127.0.0.1:PORT" and "socks5://127.0.0.1:PORT".
   std::string url() const;
   std::string socks5Url() const;

   std::string logFile() const { return scratch_->file("danted.log"); }
   std::string log() const;

   void stop();

private:
   DaemonProcess::Failure startOnce(const SocksOptions &options, std::string *message);

   std::unique_ptr<ScratchDir> scratch_;
   DaemonProcess process_;
   int port_ = 0;
};

} // namespace skiff_test
