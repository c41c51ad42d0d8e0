// --cert/--key: the client certificate loaded into a TLS context.
#pragma once

#include <string>

namespace skiff_cli {

// Loads the certificate chain of certFile and the private key of keyFile
// (both PEM) into sslContext, an OpenSSL SSL_CTX; NULL makes a scratch
// context, to check the files before anything is sent.  False with the
// reason in *why (when not NULL) when they cannot be used.
bool loadClientCertificate(void *sslContext, const std::string &certFile,
                           const std::string &keyFile, std::string *why);

} // namespace skiff_cli
