// Bodies for tests that read response content as text.
#ifndef SKIFF_TESTS_TEST_BODIES_H
#define SKIFF_TESTS_TEST_BODIES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace skiff_test {

// Printable, position-dependent bytes without NUL: a shifted, cut or
// repeated slice never compares equal, and the content a response carries
// up to its first NUL is the whole body.
inline std::string PrintableBody(size_t size, uint32_t seed = 0)
{
   static const char alphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
   std::string s(size, ' ');
   uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
   for (size_t i = 0; i < size; i++) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      s[i] = alphabet[x & 63];
   }
   return s;
}

} // namespace skiff_test

#endif
