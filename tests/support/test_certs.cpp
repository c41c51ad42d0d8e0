/*
 * Builds a small certificate authority by running the openssl command line, then hands out the
 * paths. The steps pass state through files in one scratch directory: the config and the CA's
 * database come first, then the CA, the certificates it signs, and the revocation that the CRL is
 * made from, so their order is fixed. A static object owns the directory and the paths: the work
 * is done once per process and the files last until it exits. A failing step ends the build with a
 * FixtureError.
 */
#include "test_certs.h"

#include <memory>
#include <vector>

#include "support_util.h"

namespace skiff_test {

namespace {

// `what` completes the sentence "openssl failed to ...". A timeout needs no check of its own: a
// killed command has a non-zero status too, and the message then says "timed out".
void openssl(const std::vector<std::string> &args, const std::string &what)
{
   std::vector<std::string> argv{"openssl"};
   argv.insert(argv.end(), args.begin(), args.end());
   CommandOptions options;
   options.timeout = std::chrono::seconds(30);
   CommandResult result = runCommand(argv, options);
   if (result.exitCode != 0) {
      throw FixtureError("TestCerts: openssl failed to " + what + " (status " +
                         std::to_string(result.exitCode) + (result.timedOut ? ", timed out" : "") +
                         ")\n  command: " + describeCommand(argv) + "\n" + result.output);
   }
}

// One config serves both `openssl req` and `openssl ca`. `unique_subject = no` matters because the
// server, revoked and expired certificates all have the subject CN=localhost, which the CA would
// otherwise refuse to sign again. The CN in [ dn ] is a filler: every request passes its own
// -subj.
std::string caConfig(const std::string &dir)
{
   return "[ ca ]\n"
          "default_ca = test_ca\n"
          "[ test_ca ]\n"
          "dir = " +
          dir +
          "\n"
          "database = $dir/index.txt\n"
          "new_certs_dir = $dir/newcerts\n"
          "serial = $dir/serial\n"
          "crlnumber = $dir/crlnumber\n"
          "certificate = $dir/ca.pem\n"
          "private_key = $dir/ca.key\n"
          "default_md = sha256\n"
          "default_days = 3650\n"
          "default_crl_days = 3650\n"
          "policy = any_policy\n"
          "unique_subject = no\n"
          "copy_extensions = none\n"
          "[ any_policy ]\n"
          "commonName = supplied\n"
          "[ req ]\n"
          "distinguished_name = dn\n"
          "prompt = no\n"
          "[ dn ]\n"
          "CN = unused\n"
          "[ ca_ext ]\n"
          "basicConstraints = critical, CA:true\n"
          "keyUsage = critical, keyCertSign, cRLSign\n"
          "subjectKeyIdentifier = hash\n"
          "[ server_ext ]\n"
          "basicConstraints = CA:false\n"
          "keyUsage = critical, digitalSignature, keyEncipherment\n"
          "extendedKeyUsage = serverAuth\n"
          "subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1\n"
          "authorityKeyIdentifier = keyid\n"
          "[ other_host_ext ]\n"
          "basicConstraints = CA:false\n"
          "keyUsage = critical, digitalSignature, keyEncipherment\n"
          "extendedKeyUsage = serverAuth\n"
          "subjectAltName = DNS:other.invalid\n"
          "authorityKeyIdentifier = keyid\n"
          "[ client_ext ]\n"
          "basicConstraints = CA:false\n"
          "keyUsage = critical, digitalSignature\n"
          "extendedKeyUsage = clientAuth\n"
          "authorityKeyIdentifier = keyid\n"
          "[ self_ext ]\n"
          "basicConstraints = CA:false\n"
          "subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1\n";
}

// `-nodes` leaves the new keys unencrypted, so openssl asks for no passphrase; the commands run
// with stdin from /dev/null and could not answer.
const std::vector<std::string> kEcKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                      "-nodes"};

// Key + CSR for `cn`, then signed by the CA with the given extension section.
void issue(const std::string &dir, const std::string &name, const std::string &cn,
           const std::string &extensions, const std::vector<std::string> &extra = {})
{
   std::vector<std::string> req{"req", "-new"};
   req.insert(req.end(), kEcKey.begin(), kEcKey.end());
   req.insert(req.end(), {"-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr",
                          "-subj", "/CN=" + cn, "-config", dir + "/ca.cnf"});
   openssl(req, "make the key of " + name);
   // `-batch` skips the confirmation questions for the same reason, and `-notext` keeps the
   // readable dump out of the .pem file. The extensions come from the named config section, not
   // from the CSR.
   std::vector<std::string> sign{"ca",
                                 "-batch",
                                 "-notext",
                                 "-config",
                                 dir + "/ca.cnf",
                                 "-extensions",
                                 extensions,
                                 "-in",
                                 dir + "/" + name + ".csr",
                                 "-out",
                                 dir + "/" + name + ".pem"};
   sign.insert(sign.end(), extra.begin(), extra.end());
   openssl(sign, "sign " + name);
}

// `scratch` is declared first, so it exists before the constructor body runs; when a step throws,
// its destructor still removes the half-made directory.
struct Holder {
   ScratchDir scratch{"skiff-certs"};
   TestCerts certs;

   Holder()
   {
      const std::string d = scratch.path();
      makeDirs(d + "/newcerts");
      writeFile(d + "/index.txt", "");
      // Serials are hexadecimal and count up with each signature: server gets 1000, revoked 1001,
      // wrong-host 1002, expired 1003 and client 1004.
      writeFile(d + "/serial", "1000\n");
      writeFile(d + "/crlnumber", "1000\n");
      writeFile(d + "/ca.cnf", caConfig(d));

      std::vector<std::string> ca{"req", "-x509", "-new"};
      ca.insert(ca.end(), kEcKey.begin(), kEcKey.end());
      ca.insert(ca.end(),
                {"-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "3650", "-subj",
                 "/CN=Skiff Test CA", "-config", d + "/ca.cnf", "-extensions", "ca_ext"});
      openssl(ca, "make the CA");

      issue(d, "server", "localhost", "server_ext");
      issue(d, "revoked", "localhost", "server_ext");
      issue(d, "wrong-host", "other.invalid", "other_host_ext");
      // Explicit dates take the place of default_days. Names and issuer match the server
      // certificate, so the validity period is the one thing wrong with it.
      issue(d, "expired", "localhost", "server_ext",
            {"-startdate", "20000101000000Z", "-enddate", "20010101000000Z"});
      issue(d, "client", "skiff-client", "client_ext");

      // Revoking only marks the entry in index.txt. The CRL is written from that file, so with the
      // two commands swapped it would not list the certificate.
      openssl({"ca", "-batch", "-config", d + "/ca.cnf", "-revoke", d + "/revoked.pem"},
              "revoke the revoked certificate");
      openssl({"ca", "-batch", "-config", d + "/ca.cnf", "-gencrl", "-out", d + "/crl.pem"},
              "write the CRL");

      certs.clientKeyPassword = "skiff-pass";
      openssl({"pkey", "-in", d + "/client.key", "-aes256", "-passout",
               "pass:" + certs.clientKeyPassword, "-out", d + "/client-encrypted.key"},
              "encrypt the client key");

      // Made without issue(): `req -x509` signs with the new key itself, so the CA and its
      // database are not involved. The -days option is needed because default_days applies to
      // `openssl ca` alone.
      std::vector<std::string> self{"req", "-x509", "-new"};
      self.insert(self.end(), kEcKey.begin(), kEcKey.end());
      self.insert(self.end(), {"-keyout", d + "/self-signed.key", "-out", d + "/self-signed.pem",
                               "-days", "3650", "-subj", "/CN=localhost", "-config", d + "/ca.cnf",
                               "-extensions", "self_ext"});
      openssl(self, "make the self-signed certificate");

      // OpenSSL finds a CA in a directory by a file name made from the subject's hash, which
      // `rehash` adds as a link. A directory of its own keeps the other certificates from being
      // hashed as well.
      makeDirs(d + "/ca-dir");
      writeFile(d + "/ca-dir/ca.pem", readFile(d + "/ca.pem"));
      openssl({"rehash", d + "/ca-dir"}, "hash the CA directory");

      certs.dir = d;
      certs.caFile = d + "/ca.pem";
      certs.caKey = d + "/ca.key";
      certs.caDir = d + "/ca-dir";
      certs.crlFile = d + "/crl.pem";
      certs.serverCert = d + "/server.pem";
      certs.serverKey = d + "/server.key";
      certs.revokedCert = d + "/revoked.pem";
      certs.revokedKey = d + "/revoked.key";
      certs.wrongHostCert = d + "/wrong-host.pem";
      certs.wrongHostKey = d + "/wrong-host.key";
      certs.expiredCert = d + "/expired.pem";
      certs.expiredKey = d + "/expired.key";
      certs.clientCert = d + "/client.pem";
      certs.clientKey = d + "/client.key";
      certs.clientKeyEncrypted = d + "/client-encrypted.key";
      certs.selfSignedCert = d + "/self-signed.pem";
      certs.selfSignedKey = d + "/self-signed.key";
   }
};

} // namespace

const TestCerts &TestCerts::get()
{
   // A throwing initialisation is retried by the next call.
   static Holder holder;
   // The reference stays valid until static objects are destroyed at exit, when the files go too.
   return holder.certs;
}

} // namespace skiff_test
