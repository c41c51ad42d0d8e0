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

// The base library's names for the set, as the library's callers use
// them: its key type, value destructor and values are not used.
typedef SkiffPointerSet HashTable;
typedef int (*HashTableForEachCallback)(void *key, void *value, void *clientData);
inline HashTable *HashTable_Alloc(uint32_t numEntries, int /*keyType*/, void (* /*freeFn*/)(void *))
{
   return SkiffPointerSetNew(numEntries);
}
inline bool HashTable_Insert(HashTable *table, void *key, void * /*value*/)
{
   return SkiffPointerSetInsert(table, key);
}
inline bool HashTable_Delete(HashTable *table, void *key)
{
   return SkiffPointerSetRemove(table, key);
}
inline bool HashTable_Contains(const HashTable *table, void *key)
{
   return SkiffPointerSetContains(table, key);
}
inline uint32_t HashTable_GetNumElements(const HashTable *table)
{
   return SkiffPointerSetCount(table);
}
// fn sees (member, NULL, clientData).
int HashTable_ForEach(HashTable *table, HashTableForEachCallback fn, void *clientData);
inline void HashTable_Free(HashTable *table)
{
   SkiffPointerSetFree(table);
}

#endif /* SKIFF_UTIL_POINTER_SET_H */
