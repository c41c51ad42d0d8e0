/*
 * util.h - the base services the library is written against, each in a
 * header of its own: compiler specifics (compat.h), memory, logging and
 * the error policy (log.h), a set of pointers, a growable buffer, strings
 * and numbers, URLs.  Portable: the operating system is reached through
 * platform/os.h only.
 */
#ifndef SKIFF_UTIL_UTIL_H
#define SKIFF_UTIL_UTIL_H

#include "util/buffer.h"
#include "util/compat.h"
#include "util/log.h"
#include "util/memory.h"
#include "util/pointer_set.h"
#include "util/strings.h"
#include "util/url.h"

#endif /* SKIFF_UTIL_UTIL_H */
