// A growable byte buffer (see buffer.h).
#include "util/buffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util/log.h"

namespace {
// Collects bytes in one heap block that grows by realloc, until DynBuf_Detach gives the block away
// or DynBuf_Destroy frees it; both leave the buffer ready for reuse. This counter makes growth
// fail on demand: a growing append uses up one count, a growing reserve fails without using any.
int dynBufGrowthFailures = 0;
}

void DynBuf_FailNextGrowths(int count)
{
   dynBufGrowthFailures = count;
}

void DynBuf_Init(DynBuf *buf)
{
   buf->data = nullptr;
   buf->size = 0;
   buf->allocated = 0;
}

bool DynBuf_Append(DynBuf *buf, const void *data, size_t n)
{
   if (n == 0) {
      return true;
   }
   // The spare byte keeps size + 1 in DynBuf_Detach from wrapping.
   if (n > SIZE_MAX - buf->size - 1) {
      return false;
   }
   size_t need = buf->size + n;
   if (need > buf->allocated) {
      if (dynBufGrowthFailures > 0) {
         dynBufGrowthFailures--;
         return false;
      }
      // Capacity goes 0, 4096, 8192, 16384. Appending 10000 bytes to an empty buffer allocates
      // exactly 10000, and a wrapped sum also falls back to need.
      size_t grow = buf->allocated < 4096 ? 4096 : buf->allocated;
      size_t capacity = buf->allocated + grow;
      if (capacity < need || capacity < buf->allocated) {
         capacity = need;
      }
      char *p = static_cast<char *>(realloc(buf->data, capacity));
      if (p == nullptr) {
         return false;
      }
      buf->data = p;
      buf->allocated = capacity;
   }
   memcpy(buf->data + buf->size, data, n);
   buf->size = need;
   return true;
}

bool DynBuf_Reserve(DynBuf *buf, size_t capacity)
{
   if (capacity <= buf->allocated) {
      return true;
   }
   if (dynBufGrowthFailures > 0) { // the growth an append will need fails instead
      return false;
   }
   char *p = static_cast<char *>(realloc(buf->data, capacity));
   if (p == nullptr) {
      return false;
   }
   buf->data = p;
   buf->allocated = capacity;
   return true;
}

void DynBuf_Destroy(DynBuf *buf)
{
   free(buf->data);
   DynBuf_Init(buf);
}

char *DynBuf_Detach(DynBuf *buf, size_t *size)
{
   *size = buf->size;
   char *data = buf->data;
   // An empty buffer gets a block too, so the result is not NULL; a full one of 4096 grows to
   // 4097.
   if (data == nullptr || buf->allocated < buf->size + 1) {
      char *p = static_cast<char *>(realloc(data, buf->size + 1));
      if (p == nullptr) {
         Panic("Skiff: out of memory handing out a buffer.\n");
      }
      data = p;
   }
   DynBuf_Init(buf);
   return data;
}
