/*
 * buffer.h - a growable byte buffer whose data and size are read directly.
 */
#ifndef SKIFF_UTIL_BUFFER_H
#define SKIFF_UTIL_BUFFER_H

#include <cstddef>

struct DynBuf {
   char *data;
   size_t size;
   size_t allocated;
};
void DynBuf_Init(DynBuf *buf);
bool DynBuf_Append(DynBuf *buf, const void *data, size_t n); // false when out of memory
// Makes room for `capacity` bytes in all; false when out of memory (the
// buffer is unchanged then).
bool DynBuf_Reserve(DynBuf *buf, size_t capacity);
void DynBuf_Destroy(DynBuf *buf);
// Hands the bytes (plus room for one more) to the caller, who frees them
// with free(); the buffer is empty afterwards.
char *DynBuf_Detach(DynBuf *buf, size_t *size);
// Test hook: the next `count` appends that need to grow the buffer fail.
void DynBuf_FailNextGrowths(int count);

#endif /* SKIFF_UTIL_BUFFER_H */
