// Base utility services on the C++ standard library and libcurl's URL API.
#include "platform/base.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>

#include "skiff.h"

// ---------------------------------------------------------------------
// Memory

void *UtilSafeCalloc0(size_t count, size_t size)
{
   // A zero count or size is raised to 1, so a request for nothing still yields a pointer that can
   // be freed, and a null from calloc can only mean failure.
   void *p = calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
   if (p == nullptr) {
      Panic("Skiff: out of memory allocating %" SKIFF_FMT_SIZE " bytes.\n", count * size);
   }
   return p;
}

void *UtilSafeMalloc0(size_t size)
{
   void *p = malloc(size == 0 ? 1 : size);
   if (p == nullptr) {
      Panic("Skiff: out of memory allocating %" SKIFF_FMT_SIZE " bytes.\n", size);
   }
   return p;
}

char *UtilSafeStrdup0(const char *s)
{
   if (s == nullptr) {
      return nullptr;
   }
   size_t n = strlen(s) + 1;
   char *copy = static_cast<char *>(UtilSafeMalloc0(n));
   memcpy(copy, s, n);
   return copy;
}

// The length comes from strlen, so the text must still be terminated here, and bytes behind the
// first NUL are not wiped. The wipe has to come before free, after which the memory may not be
// touched.
void UtilFreeSecret(char *secret)
{
   if (secret != nullptr) {
      SkiffOsSecureZero(secret, strlen(secret));
      free(secret);
   }
}

// ---------------------------------------------------------------------
// Logging

namespace {

SkiffLogProc logProc = nullptr;
void *logClientData = nullptr;

// Formats on the stack first and goes to the heap only for a long message. If formatting or the
// allocation fails, the message is dropped without a word; Panic still ends the process, because
// its abort comes after this returns.
void LogV(int level, const char *format, va_list args)
{
   char small[512];
   va_list copy;
   // vsnprintf uses up the list it is given. The measuring pass works on the copy so that args is
   // still fresh for the second pass.
   va_copy(copy, args);
   int n = vsnprintf(small, sizeof small, format, copy);
   va_end(copy);
   if (n < 0) {
      return;
   }
   char *text = small;
   char *big = nullptr;
   // The returned length leaves out the terminator: 511 characters just fit the 512 bytes, while
   // 512 characters need a heap block of 513.
   if (static_cast<size_t>(n) >= sizeof small) {
      big = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
      if (big == nullptr) {
         return;
      }
      vsnprintf(big, static_cast<size_t>(n) + 1, format, args);
      text = big;
   }
   if (logProc != nullptr) {
      // The text lives on this stack frame or in the block freed below, so a callback that wants
      // to keep it must copy it.
      logProc(level, text, logClientData);
   } else {
      fputs(text, stderr);
      fflush(stderr);
   }
   free(big);
}

} // namespace

extern "C" SKIFF_EXTERN void SKIFF_CALL Skiff_SetLogProc(SkiffLogProc proc, void *clientData)
{
   logProc = proc;
   // Removing the callback also drops its client data, so no stale pointer stays behind.
   logClientData = proc != nullptr ? clientData : nullptr;
}

void Log(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   LogV(SKIFF_LOG_INFO, format, args);
   va_end(args);
}

void Warning(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   LogV(SKIFF_LOG_WARNING, format, args);
   va_end(args);
}

void Panic(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   LogV(SKIFF_LOG_PANIC, format, args);
   va_end(args);
   abort();
}

// ---------------------------------------------------------------------
// A set of pointers

struct HashTable {
   std::unordered_set<void *> keys;
};

// The key type and the free function are ignored: the table does not own its keys, and
// HashTable_Free leaves what they point to alone. numEntries only reserves room and is no limit.
HashTable *HashTable_Alloc(uint32_t numEntries, int /*keyType*/, void (* /*freeFn*/)(void *))
{
   HashTable *table = new (std::nothrow) HashTable;
   if (table == nullptr) {
      Panic("Skiff: out of memory allocating a table.\n");
   }
   table->keys.reserve(numEntries);
   return table;
}

// True only if the key was not in the set yet; a duplicate changes nothing and gives false. The
// value is not stored, which is why HashTable_ForEach hands its callback a null value.
bool HashTable_Insert(HashTable *table, void *key, void * /*value*/)
{
   try {
      return table->keys.insert(key).second;
   } catch (const std::bad_alloc &) {
      Panic("Skiff: out of memory growing a table.\n");
   }
}

bool HashTable_Delete(HashTable *table, void *key)
{
   return table->keys.erase(key) != 0;
}

bool HashTable_Contains(const HashTable *table, void *key)
{
   return table->keys.count(key) != 0;
}

uint32_t HashTable_GetNumElements(const HashTable *table)
{
   return static_cast<uint32_t>(table->keys.size());
}

// The first nonzero result of the callback ends the walk and is returned; 0 means every key was
// visited. The order is that of the hash set, so callers cannot rely on it.
int HashTable_ForEach(HashTable *table, HashTableForEachCallback fn, void *clientData)
{
   for (void *key : table->keys) {
      int rc = fn(key, nullptr, clientData);
      if (rc != 0) {
         return rc;
      }
   }
   return 0;
}

void HashTable_Free(HashTable *table)
{
   delete table;
}

// ---------------------------------------------------------------------
// Growable buffer

namespace {
// Shared by all buffers of the process. DynBuf_Append counts it down; DynBuf_Reserve only looks at
// it.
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

// On failure the buffer keeps its old bytes and sizes. The data must not point into the buffer
// itself, since growing may move the storage before the copy.
bool DynBuf_Append(DynBuf *buf, const void *data, size_t n)
{
   if (n == 0) {
      return true;
   }
   // Keeps size + n below SIZE_MAX, so that neither the sum here nor the size + 1 in DynBuf_Detach
   // can wrap.
   if (n > SIZE_MAX - buf->size - 1) {
      return false;
   }
   size_t need = buf->size + n;
   if (need > buf->allocated) {
      if (dynBufGrowthFailures > 0) {
         dynBufGrowthFailures--;
         return false;
      }
      // Grows by at least 4096 bytes and otherwise doubles, which keeps many small appends cheap:
      // 100 bytes into an empty buffer allocate 4096, and one byte more than 4096 makes it 8192.
      size_t grow = buf->allocated < 4096 ? 4096 : buf->allocated;
      size_t capacity = buf->allocated + grow;
      // Doubling may fall short of one big append (5000 bytes into an empty buffer get exactly
      // 5000, not 4096) or wrap around; the exact need is taken in both cases.
      if (capacity < need || capacity < buf->allocated) {
         capacity = need;
      }
      // The result goes into its own variable because a failed realloc leaves the old block valid
      // and still owned by buf.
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
   // The caller is promised one byte past the data, for instance for a terminator, which is not
   // written here. An empty buffer therefore still gives a block of one byte, not null.
   if (data == nullptr || buf->allocated < buf->size + 1) {
      char *p = static_cast<char *>(realloc(data, buf->size + 1));
      if (p == nullptr) {
         Panic("Skiff: out of memory handing out a buffer.\n");
      }
      data = p;
   }
   // Resets the fields without freeing, as the block now belongs to the caller.
   DynBuf_Init(buf);
   return data;
}

// ---------------------------------------------------------------------
// Strings

int Str_Snprintf(char *buf, size_t size, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   int n = vsnprintf(buf, size, format, args);
   va_end(args);
   // A result equal to size is already cut short, because the terminator needs a byte too. The
   // caller then gets -1 and a terminated buffer, unless size is 0 and nothing can be written.
   if (n < 0 || static_cast<size_t>(n) >= size) {
      if (size > 0) {
         buf[size - 1] = '\0';
      }
      return -1;
   }
   return n;
}

// Measures on a copy of the list, then formats into a block of exactly that size. A formatting
// error gives null and leaves *length untouched; running out of memory does not return.
char *Str_Vasprintf(size_t *length, const char *format, va_list args)
{
   va_list copy;
   va_copy(copy, args);
   int n = vsnprintf(nullptr, 0, format, copy);
   va_end(copy);
   if (n < 0) {
      return nullptr;
   }
   char *s = static_cast<char *>(UtilSafeMalloc0(static_cast<size_t>(n) + 1));
   vsnprintf(s, static_cast<size_t>(n) + 1, format, args);
   if (length != nullptr) {
      *length = static_cast<size_t>(n);
   }
   return s;
}

char *Str_Asprintf(size_t *length, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char *s = Str_Vasprintf(length, format, args);
   va_end(args);
   return s;
}

char *Str_SafeAsprintf(size_t *length, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char *s = Str_Vasprintf(length, format, args);
   va_end(args);
   if (s == nullptr) {
      Panic("Skiff: bad format \"%s\".\n", format);
   }
   return s;
}

const char *Str_Strnstr(const char *s, const char *needle, size_t n)
{
   // The text ends at n bytes or at its first NUL, whichever comes first.
   std::string_view text(s, strnlen(s, n));
   // An empty needle is found at position 0, so s itself is returned.
   size_t at = text.find(needle);
   return at == std::string_view::npos ? nullptr : s + at;
}

namespace {
inline char AsciiLower(char c)
{
   // Only A to Z change, whatever the locale; bytes beyond ASCII pass through.
   return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Parses [start, end) as a signed 64-bit decimal: an optional sign and at
// least one digit, nothing else.
bool ParseInt64(const char *start, const char *end, int64_t *value)
{
   const char *p = start;
   bool negative = false;
   if (p < end && (*p == '+' || *p == '-')) {
      negative = *p == '-';
      p++;
   }
   if (p == end) {
      return false;
   }
   // The negative range reaches one further than the positive one, so the magnitude is held
   // unsigned and INT64_MIN can be parsed.
   uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : INT64_MAX;
   uint64_t v = 0;
   for (; p < end; p++) {
      if (*p < '0' || *p > '9') {
         return false;
      }
      unsigned digit = static_cast<unsigned>(*p - '0');
      // Tests before multiplying, so v never passes the limit. With v at 922337203685477580, a
      // digit 7 gives INT64_MAX and is accepted; a digit 8 is refused unless the number is
      // negative.
      if (v > (limit - digit) / 10) {
         return false;
      }
      v = v * 10 + digit;
   }
   *value = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
   return true;
}
} // namespace

bool StrUtil_CaselessStartsWith(const char *s, const char *prefix)
{
   for (; *prefix != '\0'; s++, prefix++) {
      // The end of s is tested first, so a text shorter than the prefix fails without reading past
      // its NUL.
      if (*s == '\0' || AsciiLower(*s) != AsciiLower(*prefix)) {
         return false;
      }
   }
   return true;
}

bool StrUtil_GetNextInt64Token(int64_t *value, unsigned int *index, const char *s,
                               const char *delimiters)
{
   size_t len = strlen(s);
   if (*index > len) {
      return false;
   }
   const char *start = s + *index;
   // Stops at the delimiter without stepping over it: for "10-20" and "-" the first call gives 10
   // and index 2. The caller must move to 3 to get 20; a call at 2 finds an empty token and fails.
   const char *end = start + strcspn(start, delimiters);
   int64_t v;
   if (!ParseInt64(start, end, &v)) {
      return false;
   }
   *value = v;
   *index = static_cast<unsigned int>(end - s);
   return true;
}

bool StrUtil_StrToInt64(int64_t *value, const char *s)
{
   int64_t v;
   if (!ParseInt64(s, s + strlen(s), &v)) {
      return false;
   }
   *value = v;
   return true;
}

int Str_Atoi(const char *s)
{
   while (*s == ' ' || (*s >= '\t' && *s <= '\r')) {
      s++;
   }
   bool negative = false;
   if (*s == '+' || *s == '-') {
      negative = *s == '-';
      s++;
   }
   long long v = 0;
   for (; *s >= '0' && *s <= '9'; s++) {
      // Digits past the int range are still consumed but no longer added. The last step starts
      // below 2147483648, so v stays under 21474836480 and cannot overflow.
      if (v < static_cast<long long>(INT_MAX) + 1) {
         v = v * 10 + (*s - '0');
      }
   }
   if (negative) {
      v = -v;
   }
   if (v > INT_MAX) {
      return INT_MAX;
   }
   if (v < INT_MIN) {
      return INT_MIN;
   }
   return static_cast<int>(v);
}

// ---------------------------------------------------------------------
// URLs

void HttpURI_InfoInit(HttpURIInfo *info, const char *url)
{
   memset(info, 0, sizeof *info);
   // The pointer is borrowed, so the text must live until the parse is done.
   info->url = url;
}

namespace {
// Turns a part owned by libcurl into a heap copy, so that HttpURI_InfoRelease can use free. A part
// that is absent or cannot be decoded gives null.
char *TakeUrlPart(CURLU *handle, CURLUPart part, unsigned flags)
{
   char *value = nullptr;
   if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) {
      return nullptr;
   }
   char *copy = UtilSafeStrdup0(value);
   curl_free(value);
   return copy;
}
} // namespace

bool HttpURI_ParseAndDecodeURL(HttpURIInfo *info)
{
   if (info->url == nullptr) {
      return false;
   }
   CURLU *handle = curl_url();
   if (handle == nullptr) {
      return false;
   }
   bool ok = curl_url_set(handle, CURLUPART_URL, info->url, 0) == CURLUE_OK;
   if (ok) {
      info->user = TakeUrlPart(handle, CURLUPART_USER, CURLU_URLDECODE);
      info->password = TakeUrlPart(handle, CURLUPART_PASSWORD, CURLU_URLDECODE);
      char *host = TakeUrlPart(handle, CURLUPART_HOST, CURLU_URLDECODE);
      // libcurl keeps the brackets of an IPv6 literal; callers want the address.
      if (host != nullptr && host[0] == '[') {
         // Shifts the text left in place: "[::1]" has n = 5 and end = 4, three bytes move, and the
         // NUL at index 3 leaves "::1".
         size_t n = strlen(host);
         size_t end = n > 0 && host[n - 1] == ']' ? n - 1 : n;
         memmove(host, host + 1, end - 1);
         host[end - 1] = '\0';
      }
      info->host = host;
      // Without a flag for the default port, the port stays null unless the URL spells one out.
      info->port = TakeUrlPart(handle, CURLUPART_PORT, 0);
   }
   curl_url_cleanup(handle);
   return ok;
}

void HttpURI_InfoRelease(HttpURIInfo *info)
{
   free(info->user);
   UtilFreeSecret(info->password);
   free(info->host);
   free(info->port);
   // With the pointers cleared a second release is harmless; after HttpURI_InfoInit a release is
   // also fine when the parse failed.
   info->user = info->password = info->host = info->port = nullptr;
}
