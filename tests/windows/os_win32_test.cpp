// os_win32_test - the Windows platform layer on its own: the clock, the
// environment, socket options and their error numbers, secure zeroing,
// private files.
// One line per check, then "N passed, M failed".
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/os.h"

namespace {

int passed = 0;
int failed = 0;

// The two numbers are printed on failure only, so callers pass the measured value first and, where
// it helps, the expected one second.
void Check(bool ok, const char *name, long long a = 0, long long b = 0)
{
   if (ok) {
      passed++;
      std::printf("ok   %s\n", name);
   } else {
      failed++;
      std::printf("FAIL %s (%lld, %lld)\n", name, a, b);
   }
}

void CheckClock()
{
   // The wall clock: microseconds since 1970, in step with time().
   uint64_t before = static_cast<uint64_t>(std::time(nullptr));
   // Starting at 1 makes a call that writes nothing fail: 1 / 1000000 is 0, which is below the
   // seconds read before it. The two time() readings bracket the call, so a second that ticks over
   // in between is still accepted.
   uint64_t wall = 1;
   SkiffOsGetWallClock(&wall);
   uint64_t after = static_cast<uint64_t>(std::time(nullptr));
   Check(wall / 1000000 >= before && wall / 1000000 <= after,
         "wall clock: microseconds since 1970, in step with time()", static_cast<long long>(wall),
         static_cast<long long>(before));

   // The library clock: the performance counter in microseconds, never
   // going back, showing the time that passed, deaf to wall clock steps.
   uint64_t now = 0;
   SkiffGetCurrentTime(&now);
   Check(now != 0, "clock: readable", static_cast<long long>(now));
   // One hour back, in microseconds, and put back after the second reading. A library clock that
   // followed the wall clock would come out about an hour smaller and fail the check.
   SkiffOsStepWallClockForTest(-INT64_C(3600000000));
   uint64_t later = 0;
   Sleep(120);
   SkiffGetCurrentTime(&later);
   SkiffOsStepWallClockForTest(INT64_C(3600000000));
   // The lower bound is 20 ms below the sleep, to allow for timer granularity, and the upper bound
   // leaves a busy machine five seconds.
   Check(later >= now + 100000 && later < now + 5000000, "clock: 120 ms later reads later",
         static_cast<long long>(later - now));
}

void CheckEnvironment()
{
   _putenv("SKIFF_OS_TEST_VALUE=on the loop");
   const char *value = SkiffOsGetEnv("SKIFF_OS_TEST_VALUE");
   Check(value != nullptr && std::strcmp(value, "on the loop") == 0,
         "environment: a set variable is read");
   Check(SkiffOsGetEnv("SKIFF_OS_TEST_NOT_SET_ANYWHERE") == nullptr,
         "environment: an unset variable is NULL");
}

void CheckSocketOptions()
{
   SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
   Check(s != INVALID_SOCKET, "sockets: a TCP socket for the option checks");
   if (s == INVALID_SOCKET) {
      return;
   }
   Check(SkiffOsEnsureSendBufferSize(s, 32800) == 0, "sockets: SO_SNDBUF set");
   int size = 0;
   int length = sizeof size;
   getsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char *>(&size), &length);
   Check(size == 32800, "sockets: SO_SNDBUF reads back", size, 32800);

   Check(SkiffOsSetTcpNoDelay(s) == 0, "sockets: TCP_NODELAY set");
   BOOL nodelay = FALSE;
   // getsockopt overwrites the length with the size it returned, so it is set again for the BOOL.
   length = sizeof nodelay;
   getsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char *>(&nodelay), &length);
   Check(nodelay != FALSE, "sockets: TCP_NODELAY reads back", nodelay);
   // The handle value stays in s after the close. Nothing below opens a socket before it is used
   // again, so it still names no socket.
   closesocket(s);

   // A handle that is no socket: the socket layer's own error number.
   int err = SkiffOsEnsureSendBufferSize(s, 32800);
   Check(err == WSAENOTSOCK, "sockets: SO_SNDBUF on a closed socket gives WSAENOTSOCK", err,
         WSAENOTSOCK);
   err = SkiffOsSetTcpNoDelay(s);
   Check(err == WSAENOTSOCK, "sockets: TCP_NODELAY on a closed socket gives WSAENOTSOCK", err,
         WSAENOTSOCK);
}

void CheckSecureZero()
{
   // The cleared range is bytes 8 to 47, which leaves 8 guard bytes before it and 16 after. Byte 0
   // therefore still holds 0xA5 for the length 0 check at the end.
   unsigned char buffer[64];
   std::memset(buffer, 0xA5, sizeof buffer);
   // A value that none of the calls here is expected to set, so any change to errno shows.
   errno = ERANGE;
   SkiffOsSecureZero(buffer + 8, 40);
   bool zeroed = true;
   bool untouched = true;
   for (size_t i = 0; i < sizeof buffer; i++) {
      bool inside = i >= 8 && i < 48;
      zeroed = zeroed && (!inside || buffer[i] == 0);
      untouched = untouched && (inside || buffer[i] == 0xA5);
   }
   Check(zeroed && untouched, "secure zero: exactly the given bytes cleared");
   Check(errno == ERANGE, "secure zero: errno kept", errno, ERANGE);
   SkiffOsSecureZero(buffer, 0);
   Check(buffer[0] == 0xA5, "secure zero: length 0 writes nothing", buffer[0]);
}

void CheckPrivateFile()
{
   char folder[MAX_PATH];
   DWORD n = GetTempPathA(sizeof folder, folder);
   // GetTempPathA returns the length without the terminator, or the size it needs when the buffer
   // is too small. A result of sizeof folder or more therefore means that folder holds no path.
   Check(n > 0 && n < sizeof folder, "private file: a temporary folder");
   std::string path =
      std::string(folder) + "skiff-os-test-" + std::to_string(GetCurrentProcessId());
   // A file left by an earlier process with the same id would turn the creation check into the
   // existing file check.
   DeleteFileA(path.c_str());

   errno = EDOM;
   Check(SkiffOsCreatePrivateFile(path.c_str()), "private file: created");
   Check(errno == EDOM, "private file: errno kept", errno, EDOM);
   Check(GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES, "private file: exists");

   // An existing file is kept as it is.
   FILE *f = std::fopen(path.c_str(), "wb");
   if (f != nullptr) {
      std::fputs("cookies", f);
      std::fclose(f);
   }
   Check(SkiffOsCreatePrivateFile(path.c_str()), "private file: an existing one counts");
   // Zeroed first, so a failed attribute query reads as size 0 and fails the check for the 7 bytes
   // of "cookies". A failed fopen above ends the same way, because the file is then still empty.
   WIN32_FILE_ATTRIBUTE_DATA data = {};
   GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data);
   Check(data.nFileSizeLow == 7, "private file: an existing one keeps its content",
         static_cast<long long>(data.nFileSizeLow), 7);
   DeleteFileA(path.c_str());

   std::string missing = std::string(folder) + "skiff-no-such-folder\\cookies.txt";
   Check(!SkiffOsCreatePrivateFile(missing.c_str()), "private file: false in a missing folder");
}

} // namespace

int main()
{
   // Winsock must be started before CheckSocketOptions can open a socket. Exit status 2 means that
   // the checks did not run, 1 that some failed.
   WSADATA wsa;
   if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
      std::printf("WSAStartup failed\n");
      return 2;
   }
   CheckClock();
   CheckEnvironment();
   CheckSocketOptions();
   CheckSecureZero();
   CheckPrivateFile();
   WSACleanup();
   std::printf("%d passed, %d failed\n", passed, failed);
   return failed == 0 ? 0 : 1;
}
