// Everything the test fixtures offer, in one include.
#pragma once

#include "daemon_process.h"
#include "httpbin_server.h"
#include "nghttpx_server.h"
#include "nginx_server.h"
#include "proxy_servers.h"
#include "scripted_server.h"
#include "support_util.h"
#include "test_certs.h"

namespace skiff_test {

// Servers shared by the whole test binary: started on first use (thread-
// safe), stopped when the binary exits. Cheaper than one per test suite when
// the tests only read from them.
//
// nginx with standardLocations() and one TLS listener (tlsPort(0)) using
// TestCerts::get().serverCert.
const Nginx &sharedNginx();
// httpbin over plain HTTP.
const Httpbin &sharedHttpbin();

} // namespace skiff_test
