/*
 * os.h - the few operating-system services the library needs.  Each
 * platform implements them in its own folder (posix/, win32/); nothing
 * outside src/platform/ includes a system header of its own.
 */
#ifndef SKIFF_PLATFORM_OS_H
#define SKIFF_PLATFORM_OS_H

#include <stddef.h>
#include <stdint.h>

#include <curl/curl.h>

/* The library clock, for every interval the library measures (rates,
 * delays, inactivity): microseconds of a monotonic clock with microsecond
 * resolution (CLOCK_MONOTONIC, QueryPerformanceCounter), counted from an
 * arbitrary origin.  It never goes back and does not follow steps of the
 * wall clock.  Stores 0 when the clock cannot be read. */
void SkiffGetCurrentTime(uint64_t *now);

/* The wall clock: microseconds since 1970-01-01 00:00 UTC, for a time that
 * means a date.  It jumps when the system's time is set; never use it for
 * an interval.  Stores 0 when the clock cannot be read. */
void SkiffOsGetWallClock(uint64_t *now);

/* Tests: steps the wall clock as seen through SkiffOsGetWallClock by
 * `delta` microseconds on top of earlier steps, as a time service setting
 * the system's time would.  The library clock does not move. */
void SkiffOsStepWallClockForTest(int64_t delta);

/* The value of an environment variable, or NULL. */
const char *SkiffOsGetEnv(const char *name);

/* Removes an environment variable for a while: returns a heap copy of its
 * value (NULL when it was not set), to hand back to SkiffOsRestoreEnv,
 * which sets it again and releases the copy. */
char *SkiffOsHideEnv(const char *name);
void SkiffOsRestoreEnv(const char *name, char *saved);

/* Makes sure a socket can hold at least `bytes` of unsent data; 0 on
 * success, else the socket layer's last error number (errno,
 * WSAGetLastError).  Where the TCP stack sizes send buffers by itself and
 * grows them with the connection's needs (Linux and the BSDs), a fixed
 * SO_SNDBUF would switch that off and cap the rate at one buffer per round
 * trip: the socket is only checked there.  Elsewhere SO_SNDBUF is set. */
int SkiffOsEnsureSendBufferSize(curl_socket_t socket, int bytes);

/* TCP_NODELAY on a socket; 0 on success, else the last error number. */
int SkiffOsSetTcpNoDelay(curl_socket_t socket);

/* Overwrites length bytes with zeros in a way the compiler keeps, leaving
 * the C runtime's errno as it was. */
void SkiffOsSecureZero(void *data, size_t length);

/* Creates an empty file readable and writable by its owner only, unless
 * a file of that name exists already.  True if the file exists afterwards
 * and is fit to hold secrets: where the platform tells, a regular file
 * reached without following a symbolic link at its last step, owned by
 * the user and writable by nobody else. */
bool SkiffOsCreatePrivateFile(const char *path);

#endif /* SKIFF_PLATFORM_OS_H */
