#include "nghttpx_server.h"

#include <sstream>
#include <vector>

#include "test_certs.h"

namespace skiff_test {

Nghttpx::Nghttpx(const NghttpxOptions &options)
{
   if (options.backendPort <= 0) {
      throw FixtureError("Nghttpx: a backend port is required");
   }
   startWithRetries(5, [&](std::string *message) { return startOnce(options, message); });
}

Nghttpx::~Nghttpx()
{
   stop();
}

void Nghttpx::stop()
{
   process_.stop();
}

std::string Nghttpx::tlsUrl(const std::string &path) const
{
   return "https://127.0.0.1:" + std::to_string(tlsPort_) + path;
}

std::string Nghttpx::plainUrl(const std::string &path) const
{
   return "http://127.0.0.1:" + std::to_string(plainPort_) + path;
}

DaemonProcess::Failure Nghttpx::startOnce(const NghttpxOptions &options, std::string *message)
{
   process_.stop();
   scratch_.reset();
   scratch_ = std::make_unique<ScratchDir>("skiff-nghttpx");
   const std::string d = scratch_->path();
   std::vector<int> ports = freePorts(2);
   tlsPort_ = ports[0];
   plainPort_ = ports[1];
   // Certificate and key fall back separately, so a caller with its own certificate must set
   // keyFile as well; the two have to match.
   const std::string cert =
      options.certFile.empty() ? TestCerts::get().serverCert : options.certFile;
   const std::string key = options.keyFile.empty() ? TestCerts::get().serverKey : options.keyFile;
   std::ostringstream conf;
   // An nghttpx frontend speaks TLS unless marked no-tls, which is why only the second line
   // carries the flag.
   conf << "frontend=127.0.0.1," << tlsPort_ << "\n"
        << "frontend=127.0.0.1," << plainPort_ << ";no-tls\n"
        << "backend=127.0.0.1," << options.backendPort << "\n"
        << "private-key-file=" << key << "\n"
        << "certificate-file=" << cert << "\n"
        << "workers=1\n"
        << "daemon=yes\n"
        << "pid-file=" << d << "/nghttpx.pid\n"
        << "errorlog-file=" << errorLog()
        << "\n"
        // No OCSP: nghttpx would otherwise run a helper that fetches it.
        << "no-ocsp=yes\n"
        << "frontend-http2-max-concurrent-streams=" << options.maxConcurrentStreams << "\n"
        << "backend-connections-per-host=32\n";
   // Reported as Other, which ends the retries: new ports would not cure a failed write.
   try {
      writeFile(d + "/nghttpx.conf", conf.str());
   } catch (const FixtureError &e) {
      *message = std::string("nghttpx: ") + e.what();
      return DaemonProcess::Failure::Other;
   }

   DaemonLaunch launch;
   launch.name = "nghttpx";
   launch.argv = {"/usr/sbin/nghttpx", "--conf", d + "/nghttpx.conf"};
   launch.pidFile = d + "/nghttpx.pid";
   launch.logFile = errorLog();
   launch.launchLog = d + "/launch.log";
   launch.ports = {tlsPort_, plainPort_};
   return startKeepingScratchOnFailure(process_, launch, *scratch_, message);
}

} // namespace skiff_test
