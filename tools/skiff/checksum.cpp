/*
 * Turns TYPE=HEX text into a checked algorithm name and digest, and computes digests through
 * OpenSSL. One table drives both halves: parsing takes the expected digit count from it, and the
 * Digest constructor takes OpenSSL's name from the same entry. A Digest is ready as soon as it is
 * constructed; bytes then arrive through update, directly or by way of a file, and hex can be
 * asked for at any point. Only reset starts a new digest.
 */
#include "checksum.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace skiff_cli {

namespace {

struct Algorithm {
   const char *name;    // as written beside a URL
   const char *evpName; // OpenSSL's name
   size_t size;         // digest bytes
};

const Algorithm kAlgorithms[] = {
   {"sha-1", "SHA1", 20},     {"sha-224", "SHA224", 28}, {"sha-256", "SHA256", 32},
   {"sha-384", "SHA384", 48}, {"sha-512", "SHA512", 64}, {"md5", "MD5", 16},
};

// The match is exact, so callers pass lower-case names; the result points into the static table
// and must not be freed.
const Algorithm *findAlgorithm(const std::string &name)
{
   for (const Algorithm &a : kAlgorithms) {
      if (name == a.name) return &a;
   }
   return nullptr;
}

std::string lower(std::string text)
{
   for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
   return text;
}

} // namespace

bool parseChecksum(const std::string &text, Checksum *checksum, std::string *why)
{
   // Splitting at the first '=' leaves a later one in the digest part, where the digit check
   // rejects it.
   size_t eq = text.find('=');
   if (eq == std::string::npos) {
      *why = "a checksum is TYPE=HEX, such as sha-256=9f86d0..., not '" + text + "'";
      return false;
   }
   std::string name = lower(text.substr(0, eq));
   std::string hex = lower(text.substr(eq + 1));
   const Algorithm *algorithm = findAlgorithm(name);
   if (algorithm == nullptr) {
      *why = "unknown checksum type '" + text.substr(0, eq) +
             "' (sha-1, sha-224, sha-256, sha-384, sha-512 or md5)";
      return false;
   }
   // Two digits per byte: sha-256 has 32 bytes, so exactly 64 digits are accepted.
   if (hex.size() != algorithm->size * 2 ||
       hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
      *why = "a " + name + " checksum is " + std::to_string(algorithm->size * 2) +
             " hexadecimal digits, not '" + text.substr(eq + 1) + "'";
      return false;
   }
   // Written only after the checks have passed, so a failed parse leaves *checksum as it was.
   checksum->algorithm = name;
   checksum->hex = hex;
   return true;
}

// md is kept so that reset can start again with the same algorithm; ctx is owned and freed by the
// destructor.
struct Digest::State {
   const EVP_MD *md = nullptr;
   EVP_MD_CTX *ctx = nullptr;
};

Digest::Digest(const std::string &algorithm) : state_(new State)
{
   const Algorithm *a = findAlgorithm(algorithm);
   state_->md = a != nullptr ? EVP_get_digestbyname(a->evpName) : nullptr;
   state_->ctx = EVP_MD_CTX_new();
   // The destructor does not run when the constructor throws, so the context is freed here;
   // freeing a null one does nothing.
   if (state_->md == nullptr || state_->ctx == nullptr) {
      EVP_MD_CTX_free(state_->ctx);
      throw std::runtime_error("checksum type " + algorithm + " is not available");
   }
   reset();
}

Digest::~Digest()
{
   EVP_MD_CTX_free(state_->ctx);
}

void Digest::reset()
{
   EVP_DigestInit_ex(state_->ctx, state_->md, nullptr);
   bytes_ = 0;
}

void Digest::update(const void *data, size_t size)
{
   EVP_DigestUpdate(state_->ctx, data, size);
   bytes_ += size;
}

// Byte 0x9f becomes '9' then 'f', high half first. If an OpenSSL step fails the result is empty,
// which equals no digest that parseChecksum accepts.
std::string Digest::hex() const
{
   // Finishing a copy leaves this one open for more bytes.
   EVP_MD_CTX *copy = EVP_MD_CTX_new();
   unsigned char digest[EVP_MAX_MD_SIZE];
   unsigned int length = 0;
   std::string text;
   if (copy != nullptr && EVP_MD_CTX_copy_ex(copy, state_->ctx) == 1 &&
       EVP_DigestFinal_ex(copy, digest, &length) == 1) {
      static const char digits[] = "0123456789abcdef";
      for (unsigned int i = 0; i < length; i++) {
         text.push_back(digits[digest[i] >> 4]);
         text.push_back(digits[digest[i] & 15]);
      }
   }
   EVP_MD_CTX_free(copy);
   return text;
}

// Adds to the bytes already fed rather than starting over. On failure the part read so far stays
// in the digest and in bytes(), so call reset before reusing it.
bool Digest::updateFromFile(const std::string &path, uint64_t size, std::string *why)
{
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      *why = "cannot read " + path + " to check it: " + strerror(errno);
      return false;
   }
   char buffer[65536];
   uint64_t left = size;
   while (left > 0) {
      ssize_t n =
         read(fd, buffer, left < sizeof buffer ? static_cast<size_t>(left) : sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
         *why =
            "cannot read " + path + " to check it: " + (n < 0 ? strerror(errno) : "it is shorter");
         // Closed after the message is built, because close may change errno.
         close(fd);
         return false;
      }
      update(buffer, static_cast<size_t>(n));
      left -= static_cast<uint64_t>(n);
   }
   close(fd);
   return true;
}

} // namespace skiff_cli
