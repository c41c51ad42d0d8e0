// A memory source under a random sequence of reads (random element size
// and count) and rewinds: the bytes delivered are always the data, in
// order; a pass ends with a read of 0, after which the next read starts
// at the first byte again; the length never changes.
//
// Input: byte 0 picks a copied or a borrowed buffer and the data length
// (taken from the end of the input); then 3 bytes per operation.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/internal.h"
#include "fuzz_common.h"

namespace {

int borrowedFreed = 0;
void SKIFF_CALL FreeBorrowed(void *data)
{
   borrowedFreed++;
   free(data);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 2) {
      return 0;
   }
   bool borrowed = data[0] & 1;
   size_t ops = (size - 1) / 2;
   const uint8_t *opBytes = data + 1;
   size_t length = size - 1 - ops; // the rest is the body
   const uint8_t *body = data + 1 + ops;
   ops = ops / 3;

   SkiffSource *source;
   if (borrowed) {
      void *copy = malloc(length > 0 ? length : 1);
      memcpy(copy, body, length);
      source = Skiff_AllocMemorySource(copy, length, FreeBorrowed);
   } else {
      source = Skiff_AllocMemorySource(length > 0 ? body : nullptr, length, nullptr);
   }
   FUZZ_CHECK(source != nullptr && source->ops != nullptr);
   FUZZ_CHECK(SkiffSourceGetLength(source) == length);

   size_t cursor = 0; // the model: where the next byte comes from
   for (size_t i = 0; i < ops; i++) {
      const uint8_t *op = opBytes + 3 * i;
      if (op[0] % 8 == 0) {
         FUZZ_CHECK(Skiff_RewindSource(source));
         cursor = 0;
         continue;
      }
      size_t elementSize = op[1] % 17;
      size_t count = op[2] % 33;
      if (op[0] % 8 == 1) {
         // An element count that overflows with the size: as many as fit.
         elementSize = SIZE_MAX / 2 + 1 + op[1];
         count = 2 + op[2] % 3;
      }
      size_t asked = 0;
      bool overflow = __builtin_mul_overflow(elementSize, count, &asked);
      size_t room = overflow ? length : asked;
      std::vector<uint8_t> buffer(room + 1, 0xA5);
      size_t got = source->ops->read(source->privateData, buffer.data(), elementSize, count);
      if (!overflow && asked == 0) {
         FUZZ_CHECK(got == 0);
         continue;
      }
      size_t left = length - cursor;
      if (left == 0) {
         FUZZ_CHECK(got == 0);
         cursor = 0; // the next pass
         continue;
      }
      size_t expected = left < room ? left : room;
      FUZZ_CHECK(got == expected);
      FUZZ_CHECK(memcmp(buffer.data(), body + cursor, got) == 0);
      FUZZ_CHECK(buffer[got] == 0xA5); // nothing written past what was counted
      cursor += got;
      FUZZ_CHECK(SkiffSourceGetLength(source) == length);
   }
   int freedBefore = borrowedFreed;
   Skiff_FreeSource(source);
   FUZZ_CHECK(borrowedFreed == freedBefore + (borrowed ? 1 : 0));
   return 0;
}
