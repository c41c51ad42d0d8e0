/*
 * Loads a certificate chain and then its private key into a TLS context, stopping at the first
 * step that fails and turning that failure into one message naming the option and file.
 */
#include "client_cert.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace skiff_cli {

namespace {

std::string lastError()
{
   unsigned long code = ERR_get_error();
   // ERR_get_error took only the oldest entry; the rest are dropped here so they cannot surface in
   // the message of a later failure.
   ERR_clear_error();
   if (code == 0) return "unknown error";
   char text[256];
   ERR_error_string_n(code, text, sizeof text);
   return text;
}

} // namespace

bool loadClientCertificate(void *sslContext, const std::string &certFile,
                           const std::string &keyFile, std::string *why)
{
   SSL_CTX *scratch = sslContext == nullptr ? SSL_CTX_new(TLS_client_method()) : nullptr;
   SSL_CTX *ctx = sslContext != nullptr ? static_cast<SSL_CTX *>(sslContext) : scratch;
   std::string error;
   if (ctx == nullptr) {
      error = "cannot make a TLS context: " + lastError();
   } else if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
      error = "--cert " + certFile + ": " + lastError();
   } else if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      error = "--key " + keyFile + ": " + lastError();
   } else if (SSL_CTX_check_private_key(ctx) != 1) {
      error = "--key " + keyFile + " does not belong to --cert " + certFile;
   }
   if (scratch != nullptr) SSL_CTX_free(scratch);
   // The mismatch branch never calls lastError, so its OpenSSL errors are still queued at this
   // point.
   if (!error.empty()) ERR_clear_error();
   if (why != nullptr) *why = error;
   return error.empty();
}

} // namespace skiff_cli
