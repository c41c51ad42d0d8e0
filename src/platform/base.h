/*
 * base.h - the base utility services the library is written against:
 * memory, logging, a set of pointers, a growable buffer, string and number
 * parsing, URL parsing.  Built on the C++ standard library and libcurl's
 * URL parser; portable.
 */
#ifndef SKIFF_PLATFORM_BASE_H
#define SKIFF_PLATFORM_BASE_H

#include <cinttypes>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/os.h"

// printf conversions of the log formats: a size_t and 64-bit integers.
#if defined(_WIN32)
#define SKIFF_FMT_SIZE "Iu"
#else
#define SKIFF_FMT_SIZE "zu"
#endif
#define SKIFF_FMT_U64 PRIu64
#define SKIFF_FMT_I64 PRId64

#if defined(__GNUC__)
#define SKIFF_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define SKIFF_PRINTF(f, a)
#endif

// Memory.  Never NULL: running out of memory ends the process with Panic.
void *UtilSafeCalloc0(size_t count, size_t size);
void *UtilSafeMalloc0(size_t size);
char *UtilSafeStrdup0(const char *s); // NULL for NULL
// Zeroes a heap text (a password) before it is released; NULL accepted.
void UtilFreeSecret(char *secret);

// Logging: one line per call, the text unchanged; routed by
// Skiff_SetLogProc, standard error by default.
void Log(const char *format, ...) SKIFF_PRINTF(1, 2);
void Warning(const char *format, ...) SKIFF_PRINTF(1, 2);
[[noreturn]] void Panic(const char *format, ...) SKIFF_PRINTF(1, 2);

// A set of pointers keyed by identity.
struct HashTable;
typedef int (*HashTableForEachCallback)(void *key, void *value, void *clientData);
HashTable *HashTable_Alloc(uint32_t numEntries, int keyType, void (*freeFn)(void *));
bool HashTable_Insert(HashTable *table, void *key, void *value);
bool HashTable_Delete(HashTable *table, void *key);
bool HashTable_Contains(const HashTable *table, void *key);
uint32_t HashTable_GetNumElements(const HashTable *table);
// Visits every entry; the callback must not change the table.
int HashTable_ForEach(HashTable *table, HashTableForEachCallback fn, void *clientData);
void HashTable_Free(HashTable *table);

// A growable byte buffer; data and size are read directly.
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

// Strings.
int Str_Snprintf(char *buf, size_t size, const char *format, ...) SKIFF_PRINTF(3, 4);
char *Str_Asprintf(size_t *length, const char *format, ...) SKIFF_PRINTF(2, 3);
char *Str_SafeAsprintf(size_t *length, const char *format, ...) SKIFF_PRINTF(2, 3);
char *Str_Vasprintf(size_t *length, const char *format, va_list args);
const char *Str_Strnstr(const char *s, const char *needle, size_t n);
bool StrUtil_CaselessStartsWith(const char *s, const char *prefix);
// The next signed 64-bit decimal token of s from *index up to one of the
// delimiters (or the end); *index is left on the delimiter.  False unless
// the whole token is a valid number.
bool StrUtil_GetNextInt64Token(int64_t *value, unsigned int *index, const char *s,
                               const char *delimiters);
// All of s as one signed 64-bit decimal.
bool StrUtil_StrToInt64(int64_t *value, const char *s);
// The C runtime's atoi, without its undefined behaviour on overflow (the
// value saturates).
int Str_Atoi(const char *s);

// URL parsing on libcurl's URL API.  The parse fills in the decoded user
// name, password, host (IPv6 without brackets) and port text, each NULL
// when absent.
struct HttpURIInfo {
   const char *url;
   char *user;
   char *password;
   char *host;
   char *port;
};
void HttpURI_InfoInit(HttpURIInfo *info, const char *url);
bool HttpURI_ParseAndDecodeURL(HttpURIInfo *info);
void HttpURI_InfoRelease(HttpURIInfo *info);

#endif /* SKIFF_PLATFORM_BASE_H */
