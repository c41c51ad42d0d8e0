// Body sources: the source object, the built-in memory source and the
// exported source functions.
#include <cstdlib>
#include <cstring>

#include "transfer/transfer.h"
#include "core/gate.h"

// Supplies bodies through a table of operations paired with private data, with a memory buffer as
// the built-in kind. Skiff_AllocMemorySource fills this struct and wraps it with
// Skiff_AllocSource; the string variant goes through it too. Reads advance cursor and lower
// remaining by the same amount, and a rewind restores both from data and length. Skiff_FreeSource
// runs the destroy operation, which releases the buffer and this struct, before it frees the
// wrapper.
struct SkiffMemorySource {
   unsigned char *data;
   size_t length;
   SkiffMemorySourceFreeProc freeProc;
   unsigned char *cursor;
   size_t remaining;
   // A private copy lives here, in the same allocation (data points to it).
   unsigned char copy[1];
};

static size_t SKIFF_CALL SkiffMemorySourceRead(void *privateData, void *buffer, size_t size,
                                               size_t nmemb)
{
   SkiffMemorySource *source = static_cast<SkiffMemorySource *>(privateData);
   size_t n;
   // An overflowing product becomes the largest size, which the remaining length then cuts down.
   if (SkiffMulOverflow(size, nmemb, &n)) {
      n = SIZE_MAX;
   }
   // A request for zero bytes has to leave before the end-of-body branch, which would start the
   // body over.
   if (n == 0) {
      return 0;
   }
   if (source->remaining == 0) {
      // The whole body went out: be ready for a second pass.
      source->cursor = source->data;
      source->remaining = source->length;
      return 0;
   }
   // With 10 bytes and room for 4, successive calls return 4, 4 and 2; the next returns 0 and
   // resets the cursor.
   size_t k = source->remaining < n ? source->remaining : n;
   memcpy(buffer, source->cursor, k);
   source->cursor += k;
   source->remaining -= k;
   return k;
}

static bool SKIFF_CALL SkiffMemorySourceRewind(void *privateData)
{
   SkiffMemorySource *source = static_cast<SkiffMemorySource *>(privateData);
   source->cursor = source->data;
   source->remaining = source->length;
   return true;
}

static size_t SKIFF_CALL SkiffMemorySourceLength(void *privateData)
{
   return static_cast<SkiffMemorySource *>(privateData)->length;
}

static void SKIFF_CALL SkiffMemorySourceDestroy(void *privateData)
{
   SkiffMemorySource *source = static_cast<SkiffMemorySource *>(privateData);
   if (source == nullptr) {
      return;
   }
   // A private copy has no freeProc and goes with the struct below.
   if (source->data != nullptr && source->freeProc != nullptr) {
      source->freeProc(source->data);
   }
   free(source);
}

static const SkiffSourceOps SkiffMemorySourceOps = {
   SkiffMemorySourceRead,
   SkiffMemorySourceRewind,
   SkiffMemorySourceLength,
   SkiffMemorySourceDestroy,
};

extern "C" SKIFF_EXTERN SkiffSource *SKIFF_CALL
Skiff_AllocMemorySource(const void *data, size_t length, SkiffMemorySourceFreeProc freeProc)
{
   SkiffApiScope gate;
   // A NULL buffer gives an empty body rather than a read from NULL.
   if (data == nullptr) {
      length = 0;
   }
   // Without a freeProc the bytes are copied. With one, the caller's buffer is used in place and
   // has to stay valid until destroy passes it to freeProc.
   size_t copied = freeProc == nullptr ? length : 0;
   // Keeps the allocation size below from wrapping to a small number.
   if (copied > SIZE_MAX - sizeof(SkiffMemorySource)) {
      Panic("Skiff: out of memory allocating a memory source.\n");
   }
   SkiffMemorySource *memory =
      static_cast<SkiffMemorySource *>(UtilSafeMalloc0(sizeof(SkiffMemorySource) + copied));
   memory->freeProc = freeProc;
   if (freeProc == nullptr) {
      memory->data = memory->copy;
      if (length > 0) {
         memcpy(memory->data, data, length);
      }
   } else {
      memory->data = static_cast<unsigned char *>(const_cast<void *>(data));
   }
   memory->length = length;
   memory->cursor = memory->data;
   memory->remaining = length;
   return Skiff_AllocSource(&SkiffMemorySourceOps, memory);
}

extern "C" SKIFF_EXTERN SkiffSource *SKIFF_CALL Skiff_AllocStringSource(const char *string)
{
   SkiffApiScope gate;
   if (string == nullptr) {
      string = "";
   }
   // The null freeProc forces a copy, so the caller may release the string after this call. The
   // terminating NUL is not part of the body.
   return Skiff_AllocMemorySource(string, strlen(string), nullptr);
}

extern "C" SKIFF_EXTERN SkiffSource *SKIFF_CALL Skiff_AllocSource(const SkiffSourceOps *ops,
                                                                  void *privateData)
{
   SkiffApiScope gate;
   // Only read is required. On this return privateData is not destroyed and stays with the caller.
   if (ops == nullptr || ops->read == nullptr) {
      Log("Skiff: %s: A source needs operations with a read.\n", "Skiff_AllocSource");
      return nullptr;
   }
   SkiffSource *source = static_cast<SkiffSource *>(UtilSafeCalloc0(1, sizeof(SkiffSource)));
   // The table is kept by pointer, so it has to outlive the source.
   source->ops = ops;
   source->privateData = privateData;
   return source;
}

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_FreeSource(SkiffSource *source)
{
   SkiffApiScope gate;
   if (source == nullptr) {
      return;
   }
   // Destroy is optional; without it privateData is left as it is.
   if (source->ops != nullptr && source->ops->destroy != nullptr) {
      source->ops->destroy(source->privateData);
   }
   free(source);
}

extern "C" SKIFF_EXTERN bool SKIFF_CALL Skiff_RewindSource(SkiffSource *source)
{
   SkiffApiScope gate;
   // False also tells the caller that this source has no way to start again.
   if (source == nullptr || source->ops == nullptr || source->ops->rewind == nullptr) {
      return false;
   }
   return source->ops->rewind(source->privateData);
}

size_t SkiffSourceGetLength(SkiffSource *source)
{
   // A source without a length operation reports 0, the same as an empty body.
   if (source->ops == nullptr || source->ops->length == nullptr) {
      return 0;
   }
   return source->ops->length(source->privateData);
}
