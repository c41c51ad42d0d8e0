// Certificates for TLS tests, made with the openssl command line into a
// scratch directory the first time they are asked for, and shared by the
// whole test binary (removed when it exits).
//
// All certificates are signed by one test CA and have EC P-256 keys (PEM,
// unencrypted unless said otherwise).
#pragma once

#include <string>

namespace skiff_test {

struct TestCerts {
   // Generates on first use (well under a second); later calls return the
   // same set.
   // Thread-safe. Throws FixtureError when openssl fails.
   static const TestCerts &get();

   std::string dir; // the scratch directory holding everything

   std::string caFile; // CA certificate (PEM): for CAINFO
   std::string caKey;
   std::string caDir;   // holds the CA under its hash name: for CAPATH
   std::string crlFile; // CRL of the CA, listing revokedCert: for CRLFILE

   // subjectAltName DNS:localhost, IP:127.0.0.1, IP:::1
   std::string serverCert;
   std::string serverKey;
   // Same names, signed and then revoked (listed in crlFile).
   std::string revokedCert;
   std::string revokedKey;
   // subjectAltName DNS:other.invalid only: a host name mismatch on loopback.
   std::string wrongHostCert;
   std::string wrongHostKey;
   // Same names as serverCert, valid from 2000-01-01 to 2001-01-01.
   std::string expiredCert;
   std::string expiredKey;

   // For client-certificate servers: extendedKeyUsage clientAuth, CN
   // "skiff-client". clientKeyEncrypted is clientKey under AES-256 with
   // clientKeyPassword.
   std::string clientCert;
   std::string clientKey;
   std::string clientKeyEncrypted;
   std::string clientKeyPassword;

   // A self-signed certificate for localhost/127.0.0.1 that no CA vouches for.
   std::string selfSignedCert;
   std::string selfSignedKey;
};

} // namespace skiff_test
