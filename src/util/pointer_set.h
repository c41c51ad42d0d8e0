/*
 * pointer_set.h - a set of pointers keyed by identity: the table of the
 * requests the library holds.
 */
#ifndef SKIFF_UTIL_POINTER_SET_H
#define SKIFF_UTIL_POINTER_SET_H

#include <cstdint>

struct SkiffPointerSet;
SkiffPointerSet *SkiffPointerSetNew(uint32_t expected);
bool SkiffPointerSetInsert(SkiffPointerSet *set, void *p); // false when present
bool SkiffPointerSetRemove(SkiffPointerSet *set, void *p); // false when absent
bool SkiffPointerSetContains(const SkiffPointerSet *set, void *p);
uint32_t SkiffPointerSetCount(const SkiffPointerSet *set);
// Visits every member until fn returns non-zero, which it returns; fn must
// not change the set.
int SkiffPointerSetForEach(SkiffPointerSet *set, int (*fn)(void *p, void *clientData),
                           void *clientData);
void SkiffPointerSetFree(SkiffPointerSet *set);

#endif /* SKIFF_UTIL_POINTER_SET_H */
