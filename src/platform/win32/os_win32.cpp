// Windows side of the platform layer: clocks, environment, socket
// options, secure zeroing.
#include "platform/os.h"

#include <cerrno>
#include <cstdlib>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <sys/timeb.h>

void SkiffGetCurrentTime(uint64_t *now)
{
   // The counter's frequency is fixed at boot; it is read once.
   static LARGE_INTEGER frequency = {};
   LARGE_INTEGER count;
   if ((frequency.QuadPart == 0 &&
        (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0)) ||
       !QueryPerformanceCounter(&count) || count.QuadPart < 0) {
      frequency.QuadPart = 0;
      *now = 0;
      return;
   }
   // Whole seconds and the rest apart, so that the product cannot overflow.
   uint64_t ticks = static_cast<uint64_t>(count.QuadPart);
   uint64_t perSecond = static_cast<uint64_t>(frequency.QuadPart);
   *now = ticks / perSecond * 1000000u + ticks % perSecond * 1000000u / perSecond;
}

namespace {
int64_t wallClockStep = 0;
}

void SkiffOsGetWallClock(uint64_t *now)
{
   // _ftime64 reports no failure of its own: a time left at -1 (or any
   // time before 1970) means the clock could not be read.
   struct __timeb64 tb;
   tb.time = -1;
   tb.millitm = 0;
   _ftime64(&tb);
   if (tb.time < 0) {
      *now = 0;
      return;
   }
   *now = static_cast<uint64_t>(tb.time) * 1000000u + static_cast<uint64_t>(tb.millitm) * 1000u +
          static_cast<uint64_t>(wallClockStep);
}

void SkiffOsStepWallClockForTest(int64_t delta)
{
   wallClockStep += delta;
}

const char *SkiffOsGetEnv(const char *name)
{
   return std::getenv(name);
}

char *SkiffOsHideEnv(const char *name)
{
   const char *value = std::getenv(name);
   if (value == nullptr) {
      return nullptr;
   }
   char *saved = _strdup(value);
   if (saved != nullptr) {
      _putenv_s(name, ""); // an empty value removes the variable
   }
   return saved;
}

void SkiffOsRestoreEnv(const char *name, char *saved)
{
   if (saved != nullptr) {
      _putenv_s(name, saved);
      free(saved);
   }
}

namespace {

// The socket layer's last error, never 0 for a failed call.
int LastSocketError(void)
{
   int error = WSAGetLastError();
   return error != 0 ? error : -1;
}

} // namespace

int SkiffOsEnsureSendBufferSize(curl_socket_t socket, int bytes)
{
   if (setsockopt(socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&bytes),
                  static_cast<int>(sizeof bytes)) == SOCKET_ERROR) {
      return LastSocketError();
   }
   return 0;
}

int SkiffOsSetTcpNoDelay(curl_socket_t socket)
{
   BOOL one = TRUE;
   if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one),
                  static_cast<int>(sizeof one)) == SOCKET_ERROR) {
      return LastSocketError();
   }
   return 0;
}

void SkiffOsSecureZero(void *data, size_t length)
{
   int saved = errno;
   SecureZeroMemory(data, length);
   errno = saved;
}

bool SkiffOsCreatePrivateFile(const char *path)
{
   // A new file inherits the access rights of its folder, which on Windows
   // belong to the user's profile already.
   int saved = errno;
   HANDLE file =
      CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
   bool exists = file != INVALID_HANDLE_VALUE || GetLastError() == ERROR_FILE_EXISTS;
   if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
   } else if (exists) {
      // A link (any reparse point) or a folder is no place for cookies.
      DWORD attributes = GetFileAttributesA(path);
      exists = attributes != INVALID_FILE_ATTRIBUTES &&
               (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
   }
   errno = saved;
   return exists;
}
