// Checksums given beside a URL ("sha-256=HEX"): parsing, and a digest fed
// with the bytes as they are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace skiff_cli {

struct Checksum {
   std::string algorithm; // "sha-256", as given but in lower case; empty: none
   std::string hex;       // the expected digest, lower case
   bool set() const { return !algorithm.empty(); }
   std::string text() const { return algorithm + "=" + hex; }
};

// "sha-256=HEX" (also sha-1, sha-224, sha-384, sha-512, md5; the names in
// any case, the digest in upper or lower case).  False with *why set for
// anything else.
bool parseChecksum(const std::string &text, Checksum *checksum, std::string *why);

// A running digest of one algorithm.
class Digest {
public:
   // algorithm as parseChecksum accepts it.
   explicit Digest(const std::string &algorithm);
   ~Digest();
   Digest(const Digest &) = delete;
   Digest &operator=(const Digest &) = delete;

   void reset();
   void update(const void *data, size_t size);
   // The digest of everything since the last reset, in lower-case hex.
   // The digest may be updated further afterwards.
   std::string hex() const;
   uint64_t bytes() const { return bytes_; }

   // Feeds the first `size` bytes of the file at path.  False (with *why
   // set) when they cannot all be read.
   bool updateFromFile(const std::string &path, uint64_t size, std::string *why);

private:
   struct State;
   std::unique_ptr<State> state_;
   uint64_t bytes_ = 0;
};

} // namespace skiff_cli
