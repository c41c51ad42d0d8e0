// POSIX side of the platform layer: clocks, environment, socket
// options, secure zeroing.
#include "platform/os.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

void SkiffGetCurrentTime(uint64_t *now)
{
   struct timespec ts;
   if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0 || ts.tv_sec < 0) {
      *now = 0;
      return;
   }
   *now = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

namespace {
int64_t wallClockStep = 0;
}

void SkiffOsGetWallClock(uint64_t *now)
{
   struct timespec ts;
   if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) {
      *now = 0;
      return;
   }
   *now = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u +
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
   char *saved = strdup(value);
   if (saved != nullptr) {
      unsetenv(name);
   }
   return saved;
}

void SkiffOsRestoreEnv(const char *name, char *saved)
{
   if (saved != nullptr) {
      setenv(name, saved, 0);
      free(saved);
   }
}

int SkiffOsEnsureSendBufferSize(curl_socket_t socket, int /*bytes*/)
{
   // The kernel grows the buffer beyond any such minimum (tcp_wmem) as
   // long as nobody sets SO_SNDBUF; reading it checks the socket.
   int current = 0;
   socklen_t length = sizeof current;
   if (getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &current, &length) != 0) {
      return errno != 0 ? errno : -1;
   }
   return 0;
}

int SkiffOsSetTcpNoDelay(curl_socket_t socket)
{
   int one = 1;
   if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
      return errno != 0 ? errno : -1;
   }
   return 0;
}

void SkiffOsSecureZero(void *data, size_t length)
{
   int saved = errno;
   explicit_bzero(data, length);
   errno = saved;
}

bool SkiffOsCreatePrivateFile(const char *path)
{
   int saved = errno;
   // O_EXCL never follows a link: a dangling one is EEXIST, not created.
   int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
   bool fit = false;
   if (fd >= 0) {
      fit = true;
   } else if (errno == EEXIST) {
      // Opened without following a link and without blocking on a FIFO,
      // then judged by what was opened.
      fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      struct stat st;
      fit = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
   }
   if (fd >= 0) {
      close(fd);
   }
   errno = saved;
   return fit;
}
