/*
 * log.h - the library's log lines, and its error policy.
 *
 * Log (information) and Warning write one line per event, the text
 * unchanged; Skiff_SetLogProc routes them to the host, standard error by
 * default.  Messages begin "Skiff: " and a message about a call names the
 * exported function.
 *
 * What happens on an error, everywhere in the library:
 * - Nothing that input (a URL, a header, a response, a proxy value, a
 *   file) or a host can cause ends the process.  Panic is kept for
 *   running out of memory (the allocators of memory.h) and for a broken
 *   invariant of the library's own; it logs, then aborts.
 * - A bad argument of an exported call (a NULL record, text with a line
 *   break, a value out of range) is refused: the call returns false, NULL
 *   or 0, or ignores a NULL record as the interface says, logs one line
 *   when the caller needs to know, and changes nothing.
 * - A failure of a running transfer reaches the caller only as the
 *   SkiffErrorCode of its response, delivered once like any other end;
 *   libcurl callbacks report it through their return values.
 * - A host that refuses a registration ends only the request that needed
 *   it (SKIFF_ERROR_HOST_REFUSED), or is asked again for the library's
 *   own timers; the library goes on.
 * - What libcurl refuses or fails outside a transfer (an option, a
 *   removal) is logged as a warning; the library goes on with what it has.
 */
#ifndef SKIFF_UTIL_LOG_H
#define SKIFF_UTIL_LOG_H

#include "util/compat.h"

void Log(const char *format, ...) SKIFF_PRINTF(1, 2);
void Warning(const char *format, ...) SKIFF_PRINTF(1, 2);
[[noreturn]] void Panic(const char *format, ...) SKIFF_PRINTF(1, 2);

#endif /* SKIFF_UTIL_LOG_H */
