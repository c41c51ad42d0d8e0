/*
 * memory.h - allocation that never fails: running out of memory ends the
 * process with Panic, so no caller checks for NULL.
 */
#ifndef SKIFF_UTIL_MEMORY_H
#define SKIFF_UTIL_MEMORY_H

#include <cstddef>

void *UtilSafeCalloc0(size_t count, size_t size); // zeroed
void *UtilSafeMalloc0(size_t size);
char *UtilSafeStrdup0(const char *s); // NULL for NULL
// Zeroes a heap text (a password) before it is released; NULL accepted.
void UtilFreeSecret(char *secret);

#endif /* SKIFF_UTIL_MEMORY_H */
