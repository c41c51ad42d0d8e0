// A set of pointers keyed by identity (see pointer_set.h).
#include "util/pointer_set.h"

#include <new>
#include <unordered_set>

#include "util/log.h"

// Keeps a std::unordered_set behind an opaque handle, so including code needs only the declared
// functions. Members are hashed and compared by address, and are neither dereferenced nor freed
// here. An insertion that cannot allocate ends in Panic, so its false result means only a
// duplicate.
struct SkiffPointerSet {
   std::unordered_set<void *> members;
};

SkiffPointerSet *SkiffPointerSetNew(uint32_t expected)
{
   SkiffPointerSet *set = new (std::nothrow) SkiffPointerSet;
   if (set == nullptr) {
      Panic("Skiff: out of memory allocating a table.\n");
   }
   set->members.reserve(expected);
   return set;
}

bool SkiffPointerSetInsert(SkiffPointerSet *set, void *p)
{
   try {
      return set->members.insert(p).second;
   } catch (const std::bad_alloc &) {
      Panic("Skiff: out of memory growing a table.\n");
   }
}

bool SkiffPointerSetRemove(SkiffPointerSet *set, void *p)
{
   return set->members.erase(p) != 0;
}

bool SkiffPointerSetContains(const SkiffPointerSet *set, void *p)
{
   return set->members.count(p) != 0;
}

uint32_t SkiffPointerSetCount(const SkiffPointerSet *set)
{
   return static_cast<uint32_t>(set->members.size());
}

int SkiffPointerSetForEach(SkiffPointerSet *set, int (*fn)(void *p, void *clientData),
                           void *clientData)
{
   // The loop holds an iterator into the table: an erase of the current member by fn would
   // invalidate it, and so would an insert that rehashes.
   for (void *p : set->members) {
      int rc = fn(p, clientData);
      if (rc != 0) {
         return rc;
      }
   }
   return 0;
}

void SkiffPointerSetFree(SkiffPointerSet *set)
{
   delete set;
}
