/*
 * Runs tinyproxy and dante as daemons for tests, each from a config file written at start. Both
 * constructors hand startOnce to startWithRetries, and each attempt stops the previous process,
 * takes a new scratch directory and port, writes the config and launches. Bad option values and
 * failed config writes inside startOnce come back as Failure::Other with a message instead of an
 * exception. PID file, config and log all live in the scratch directory, and log() reads the log
 * again on each call.
 */
#include "proxy_servers.h"

#include <unistd.h>

#include <sstream>

namespace skiff_test {

namespace {

// Nothing is escaped here. A quote would end the value early and a newline would start another
// directive, so both throw.
std::string quoted(const std::string &text)
{
   if (text.find_first_of("\"\n") != std::string::npos) {
      throw FixtureError("proxy config: value must not contain quotes or newlines: " + text);
   }
   return "\"" + text + "\"";
}

// A daemon that has not logged yet may have no file; that reads as an empty log.
std::string logOf(const std::string &path)
{
   return fileExists(path) ? readFile(path) : std::string();
}

} // namespace

// --- Tinyproxy --------------------------------------------------------------------

Tinyproxy::Tinyproxy(const TinyproxyOptions &options)
{
   // The two empty() results differ only when exactly one of the pair was given. Both empty means
   // no BasicAuth line.
   if (options.user.empty() != options.password.empty()) {
      throw FixtureError("Tinyproxy: give both user and password, or neither");
   }
   via_ = options.viaName;
   startWithRetries(5, [&](std::string *message) { return startOnce(options, message); });
}

Tinyproxy::~Tinyproxy()
{
   stop();
}

void Tinyproxy::stop()
{
   process_.stop();
}

std::string Tinyproxy::url() const
{
   return "http://127.0.0.1:" + std::to_string(port_);
}

std::string Tinyproxy::log() const
{
   return logOf(logFile());
}

std::size_t Tinyproxy::upstreamConnections(int port) const
{
   std::istringstream in(log());
   std::string line;
   std::size_t count = 0;
   const std::string p = ":" + std::to_string(port);
   while (std::getline(in, line)) {
      std::size_t at = line.find("opening connection to ");
      if (at == std::string::npos) continue;
      // 22 is the length of "opening connection to ", so target is the rest of the line.
      std::string target = line.substr(at + 22);
      while (!target.empty() && (target.back() == '\r' || target.back() == ' ')) target.pop_back();
      if (target == "127.0.0.1" + p || target == "localhost" + p) ++count;
   }
   return count;
}

DaemonProcess::Failure Tinyproxy::startOnce(const TinyproxyOptions &options, std::string *message)
{
   // The old process has its PID file and log in the old directory, so it is stopped before that
   // directory is let go.
   process_.stop();
   scratch_.reset();
   scratch_ = std::make_unique<ScratchDir>("skiff-tinyproxy");
   const std::string d = scratch_->path();
   // Just a number at this point: tinyproxy binds the port itself later, so each attempt picks a
   // new one.
   port_ = freePort();
   std::ostringstream conf;
   try {
      conf << "Port " << port_ << "\n"
           << "Listen 127.0.0.1\n"
           << "PidFile " << quoted(d + "/tinyproxy.pid") << "\n"
           << "LogFile " << quoted(logFile()) << "\n"
           << "LogLevel Info\n"
           << "MaxClients 500\n"
           << "Timeout 60\n"
           << "ViaProxyName " << quoted(options.viaName) << "\n";
      if (!options.user.empty()) {
         // BasicAuth takes two unquoted words, so a blank inside either one would shift where the
         // password starts.
         if (options.user.find_first_of(" \t\n") != std::string::npos ||
             options.password.find_first_of(" \t\n") != std::string::npos) {
            throw FixtureError("Tinyproxy: user and password must not contain blanks");
         }
         conf << "BasicAuth " << options.user << " " << options.password << "\n";
      }
      // FilterDefaultDeny turns the pattern file into an allow list, and FilterURLs Off matches
      // the host rather than the whole URL. The ^ and $ anchors keep a name such as
      // localhost.example from passing.
      if (options.loopbackOnly) {
         writeFile(d + "/filter", "^127\\.0\\.0\\.1$\n^localhost$\n^::1$\n^\\[::1\\]$\n");
         conf << "Filter " << quoted(d + "/filter") << "\n"
              << "FilterURLs Off\n"
              << "FilterDefaultDeny Yes\n";
      }
      for (int port : options.connectPorts) conf << "ConnectPort " << port << "\n";
      writeFile(d + "/tinyproxy.conf", conf.str());
   } catch (const FixtureError &e) {
      *message = std::string("tinyproxy: ") + e.what();
      return DaemonProcess::Failure::Other;
   }

   DaemonLaunch launch;
   launch.name = "tinyproxy";
   launch.argv = {"tinyproxy", "-c", d + "/tinyproxy.conf"};
   launch.pidFile = d + "/tinyproxy.pid";
   launch.logFile = logFile();
   launch.launchLog = d + "/launch.log";
   launch.ports = {port_};
   return startKeepingScratchOnFailure(process_, launch, *scratch_, message);
}

// --- Socks4Proxy ------------------------------------------------------------------

Socks4Proxy::Socks4Proxy(const SocksOptions &options)
{
   startWithRetries(5, [&](std::string *message) { return startOnce(options, message); });
}

Socks4Proxy::~Socks4Proxy()
{
   stop();
}

void Socks4Proxy::stop()
{
   process_.stop();
}

std::string Socks4Proxy::url() const
{
   return "socks4://127.0.0.1:" + std::to_string(port_);
}

// Same port as url(): one dante listener serves both protocols, told apart by the version byte
// that opens a SOCKS request.
std::string Socks4Proxy::socks5Url() const
{
   return "socks5://127.0.0.1:" + std::to_string(port_);
}

std::string Socks4Proxy::log() const
{
   return logOf(logFile());
}

DaemonProcess::Failure Socks4Proxy::startOnce(const SocksOptions &options, std::string *message)
{
   process_.stop();
   scratch_.reset();
   scratch_ = std::make_unique<ScratchDir>("skiff-socks");
   const std::string d = scratch_->path();
   port_ = freePort();
   // The text is pasted into a rule block below, where a brace or newline could end the rule or
   // add another.
   if (options.allowedDestinations.find_first_of("{}\n") != std::string::npos) {
      *message = "Socks4Proxy: bad allowedDestinations: " + options.allowedDestinations;
      return DaemonProcess::Failure::Other;
   }
   std::ostringstream conf;
   conf << "logoutput: " << logFile() << "\n"
        << "internal: 127.0.0.1 port = " << port_ << "\n"
        << "external: 127.0.0.1\n"
        << "clientmethod: none\n"
        << "socksmethod: none\n";
   if (::geteuid() == 0) {
      conf << "user.privileged: root\n"
           << "user.unprivileged: root\n";
   }
   // dante judges a connection twice: client rules when it is accepted, socks rules when it names
   // a destination. The first matching rule wins, so the pass rule must stand before the block
   // rule that matches everything.
   conf << "client pass {\n"
        << "  from: 127.0.0.0/8 to: 0.0.0.0/0\n"
        << "  log: error\n"
        << "}\n"
        << "socks pass {\n"
        << "  from: 127.0.0.0/8 to: " << options.allowedDestinations << "\n"
        << "  protocol: tcp\n"
        << "  command: connect\n"
        << "  log: connect disconnect error\n"
        << "}\n"
        << "socks block {\n"
        << "  from: 0.0.0.0/0 to: 0.0.0.0/0\n"
        << "  log: connect error\n"
        << "}\n";
   try {
      writeFile(d + "/danted.conf", conf.str());
   } catch (const FixtureError &e) {
      *message = std::string("dante: ") + e.what();
      return DaemonProcess::Failure::Other;
   }

   DaemonLaunch launch;
   launch.name = "dante";
   // -D puts danted in the background, so its PID is taken from the file named by -p.
   launch.argv = {"/usr/sbin/danted", "-f", d + "/danted.conf", "-p", d + "/danted.pid", "-D"};
   launch.pidFile = d + "/danted.pid";
   launch.logFile = logFile();
   launch.launchLog = d + "/launch.log";
   launch.ports = {port_};
   return startKeepingScratchOnFailure(process_, launch, *scratch_, message);
}

} // namespace skiff_test
