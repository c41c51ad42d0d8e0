/*
 * Checks the test certificates in two ways: first with the openssl command line, then over real
 * TLS connections from libcurl to nginx. The certificate set comes from TestCerts::get(), which
 * hands out one shared object, so the tests in this file look at the same files. The TlsPeers
 * fixture starts one nginx for its suite, and a table then pairs a listener, a host name and
 * client options with the libcurl result they must give. Client certificates are tested apart from
 * that, on servers of their own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "curl_fetch.h"
#include "fixtures.h"

namespace skiff_test {
namespace {

// Runs openssl with the given arguments and returns its output. EXPECT is used because gtest's
// ASSERT macros need a void function; a failed command is therefore reported with its full command
// line, and the caller goes on with whatever was printed.
std::string opensslOut(const std::vector<std::string> &args)
{
   std::vector<std::string> argv{"openssl"};
   argv.insert(argv.end(), args.begin(), args.end());
   CommandResult r = runCommand(argv);
   EXPECT_EQ(r.exitCode, 0) << describeCommand(argv) << "\n" << r.output;
   return r.output;
}

TEST(TestCerts, FilesAreMadeOnceAndSayWhatTheyShould)
{
   const TestCerts &certs = TestCerts::get();
   // Equal addresses show that a second get() returns the same object and not a second set.
   EXPECT_EQ(&certs, &TestCerts::get());
   for (const std::string *f :
        {&certs.caFile, &certs.caKey, &certs.crlFile, &certs.serverCert, &certs.serverKey,
         &certs.revokedCert, &certs.revokedKey, &certs.wrongHostCert, &certs.wrongHostKey,
         &certs.expiredCert, &certs.expiredKey, &certs.clientCert, &certs.clientKey,
         &certs.clientKeyEncrypted, &certs.selfSignedCert, &certs.selfSignedKey}) {
      EXPECT_TRUE(fileExists(*f)) << *f;
   }

   std::string server = opensslOut({"x509", "-in", certs.serverCert, "-noout", "-text"});
   // openssl prints ::1 as eight separate groups, so the long form is what has to be searched for.
   EXPECT_NE(server.find("DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"),
             std::string::npos)
      << server;
   EXPECT_NE(server.find("Issuer: CN = Skiff Test CA"), std::string::npos);
   std::string other =
      opensslOut({"x509", "-in", certs.wrongHostCert, "-noout", "-ext", "subjectAltName"});
   EXPECT_NE(other.find("DNS:other.invalid"), std::string::npos) << other;
   EXPECT_EQ(other.find("localhost"), std::string::npos) << other;

   // The CRL lists exactly the revoked certificate's serial.
   std::string serial = opensslOut({"x509", "-in", certs.revokedCert, "-noout", "-serial"});
   // Cuts the value out of a line such as "serial=1A": first everything up to the equals sign
   // goes, then everything from the newline on.
   serial = serial.substr(serial.find('=') + 1);
   serial = serial.substr(0, serial.find('\n'));
   std::string crl = opensslOut({"crl", "-in", certs.crlFile, "-noout", "-text"});
   EXPECT_NE(crl.find("Serial Number: " + serial), std::string::npos) << crl;
   std::string good = opensslOut({"x509", "-in", certs.serverCert, "-noout", "-serial"});
   // The same cut in one step. For "serial=1A" plus newline, the equals sign is at 6 and the
   // newline at 9, so the length is 9 - 6 - 1 = 2.
   good = good.substr(good.find('=') + 1, good.find('\n') - good.find('=') - 1);
   EXPECT_EQ(crl.find("Serial Number: " + good), std::string::npos) << crl;

   // CAPATH style: the CA under "<subject hash>.0".
   std::string hash = opensslOut({"x509", "-in", certs.caFile, "-noout", "-subject_hash"});
   hash = hash.substr(0, hash.find('\n'));
   // OpenSSL finds a CA in a directory by this file name alone, so a wrong hash would make the CA
   // invisible to CAPATH users.
   EXPECT_TRUE(fileExists(certs.caDir + "/" + hash + ".0")) << hash;

   // openssl's own verdicts agree with the names.
   CommandResult verify = runCommand({"openssl", "verify", "-CAfile", certs.caFile, "-crl_check",
                                      "-CRLfile", certs.crlFile, certs.serverCert});
   EXPECT_EQ(verify.exitCode, 0) << verify.output;
   CommandResult revoked = runCommand({"openssl", "verify", "-CAfile", certs.caFile, "-crl_check",
                                       "-CRLfile", certs.crlFile, certs.revokedCert});
   EXPECT_NE(revoked.exitCode, 0);
   // A non-zero exit could also come from an unreadable CRL or a broken chain; the word in the
   // output pins down the reason.
   EXPECT_NE(revoked.output.find("revoked"), std::string::npos) << revoked.output;

   // The wrong password has to fail to prove that the key is encrypted at all: openssl would
   // ignore the password for a plain key and succeed.
   CommandResult locked = runCommand(
      {"openssl", "pkey", "-in", certs.clientKeyEncrypted, "-passin", "pass:wrong", "-noout"});
   EXPECT_NE(locked.exitCode, 0);
   CommandResult unlocked = runCommand({"openssl", "pkey", "-in", certs.clientKeyEncrypted,
                                        "-passin", "pass:" + certs.clientKeyPassword, "-noout"});
   EXPECT_EQ(unlocked.exitCode, 0) << unlocked.output;
}

// One nginx with a TLS listener per certificate.
class TlsPeers : public ::testing::Test {
protected:
   // The values serve as listener indexes, so their order must match the order of the tls() calls
   // below: kGood is 0, the first call, and kSelfSigned is 4, the fifth.
   enum Listener { kGood, kWrongHost, kRevoked, kExpired, kSelfSigned };

   static void SetUpTestSuite()
   {
      const TestCerts &c = TestCerts::get();
      server = std::make_unique<Nginx>(NginxConfig()
                                          .standardLocations()
                                          .ipv6()
                                          .tls(c.serverCert, c.serverKey)
                                          .tls(c.wrongHostCert, c.wrongHostKey)
                                          .tls(c.revokedCert, c.revokedKey)
                                          .tls(c.expiredCert, c.expiredKey)
                                          .tls(c.selfSignedCert, c.selfSignedKey));
   }
   // Ends nginx when the suite is done instead of leaving it to static destruction at process
   // exit.
   static void TearDownTestSuite() { server.reset(); }
   static inline std::unique_ptr<Nginx> server;
};

TEST_F(TlsPeers, VerificationOutcomesPerCertificate)
{
   const TestCerts &c = TestCerts::get();
   struct Case {
      const char *name;
      Listener listener;
      std::string host;
      FetchOptions options;
      CURLcode expected;
      const char *errorPart; // in libcurl's message when it fails
   };
   // Builds options from the trust settings alone. A CA directory without a CA file sets noCaFile,
   // so that libcurl's default bundle can't take part; with both empty the flag stays false and
   // the default remains in use.
   auto opts = [](std::string ca, std::string crl = "", std::string caPath = "") {
      FetchOptions o;
      o.caFile = std::move(ca);
      o.crlFile = std::move(crl);
      o.caPath = std::move(caPath);
      o.noCaFile = o.caFile.empty() && !o.caPath.empty();
      return o;
   };
   // Rows come in contrasting pairs where possible. The revoked certificate passes without a CRL,
   // since libcurl then checks no revocation, and fails with one. The self-signed certificate
   // fails against the test CA but passes when it is itself the trusted file.
   const Case cases[] = {
      {"good, CA file", kGood, "127.0.0.1", opts(c.caFile), CURLE_OK, ""},
      {"good by name", kGood, "localhost", opts(c.caFile), CURLE_OK, ""},
      {"good over IPv6", kGood, "::1", opts(c.caFile), CURLE_OK, ""},
      {"good, CA directory only", kGood, "localhost", opts("", "", c.caDir), CURLE_OK, ""},
      {"good, with CRL", kGood, "localhost", opts(c.caFile, c.crlFile), CURLE_OK, ""},
      {"good, system CAs only", kGood, "localhost", FetchOptions(), CURLE_PEER_FAILED_VERIFICATION,
       "unable to get local issuer"},
      {"wrong host", kWrongHost, "localhost", opts(c.caFile), CURLE_PEER_FAILED_VERIFICATION,
       "matches target host name"},
      {"revoked, no CRL", kRevoked, "localhost", opts(c.caFile), CURLE_OK, ""},
      {"revoked, CRL", kRevoked, "localhost", opts(c.caFile, c.crlFile),
       CURLE_PEER_FAILED_VERIFICATION, "revoked"},
      {"expired", kExpired, "localhost", opts(c.caFile), CURLE_PEER_FAILED_VERIFICATION, "expired"},
      {"self-signed", kSelfSigned, "localhost", opts(c.caFile), CURLE_PEER_FAILED_VERIFICATION,
       "self-signed"},
      {"self-signed, trusted itself", kSelfSigned, "localhost", opts(c.selfSignedCert), CURLE_OK,
       ""},
   };
   // EXPECT lets the remaining rows run after a failure, and the trace adds the row's name to the
   // message.
   for (const Case &k : cases) {
      SCOPED_TRACE(k.name);
      FetchResult r = fetch(server->tlsUrl("/hello.txt", k.listener, k.host), k.options);
      EXPECT_EQ(r.code, k.expected) << r.error;
      if (k.expected == CURLE_OK) {
         EXPECT_EQ(r.body, "Hello from nginx\n");
      } else {
         // CURLE_PEER_FAILED_VERIFICATION covers several causes, so the message text is what tells
         // an expired certificate from a revoked one.
         EXPECT_NE(r.error.find(k.errorPart), std::string::npos) << r.error;
      }
   }

   // The wrong-host certificate is otherwise fine: under its own name it passes.
   FetchOptions named = opts(c.caFile);
   int port = server->tlsPort(kWrongHost);
   named.resolve = {"other.invalid:" + std::to_string(port) + ":127.0.0.1"};
   FetchResult r = fetch("https://other.invalid:" + std::to_string(port) + "/hello.txt", named);
   EXPECT_EQ(r.code, CURLE_OK) << r.error;
}

TEST(TlsClientCertificates, RequiredAndOptional)
{
   const TestCerts &c = TestCerts::get();
   Nginx required(NginxConfig()
                     .standardLocations()
                     .tls(c.serverCert, c.serverKey)
                     .clientCertificates(c.caFile)
                     .location("location = /who { return 200 \"$ssl_client_s_dn\"; }"));
   FetchOptions anonymous;
   anonymous.caFile = c.caFile;
   // nginx finishes the handshake and then refuses the request, so a missing certificate shows up
   // as HTTP status 400 and not as a libcurl error.
   EXPECT_EQ(fetch(required.tlsUrl("/who"), anonymous).status, 400);

   // Copying the anonymous options keeps the CA file, without which the server's own certificate
   // would be rejected first.
   FetchOptions withCert = anonymous;
   withCert.clientCert = c.clientCert;
   withCert.clientKey = c.clientKey;
   FetchResult r = fetch(required.tlsUrl("/who"), withCert);
   EXPECT_EQ(r.status, 200) << r.error;
   EXPECT_EQ(r.body, "CN=skiff-client");

   // The same certificate with the password-protected key: success means the password reached the
   // TLS library.
   FetchOptions encrypted = anonymous;
   encrypted.clientCert = c.clientCert;
   encrypted.clientKey = c.clientKeyEncrypted;
   encrypted.keyPassword = c.clientKeyPassword;
   EXPECT_EQ(fetch(required.tlsUrl("/who"), encrypted).status, 200);

   // The brackets make an empty subject visible: a client without a certificate gets "[]", while a
   // failed transfer would leave the body empty.
   Nginx optional(NginxConfig()
                     .tls(c.serverCert, c.serverKey)
                     .clientCertificates(c.caFile, false)
                     .location("location = /who { return 200 \"[$ssl_client_s_dn]\"; }"));
   EXPECT_EQ(fetch(optional.tlsUrl("/who"), anonymous).body, "[]");
   EXPECT_EQ(fetch(optional.tlsUrl("/who"), withCert).body, "[CN=skiff-client]");
}

} // namespace
} // namespace skiff_test
