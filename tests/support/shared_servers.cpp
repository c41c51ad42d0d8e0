#include "fixtures.h"

namespace skiff_test {

const Nginx &sharedNginx()
{
   // The certificates are made first, so they outlive this server at exit.
   static const TestCerts &certs = TestCerts::get();
   static Nginx server(NginxConfig().standardLocations().tls(certs.serverCert, certs.serverKey));
   return server;
}

const Httpbin &sharedHttpbin()
{
   static Httpbin server;
   return server;
}

} // namespace skiff_test
