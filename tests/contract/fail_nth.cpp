// operator new for the whole executable, failing where fail_nth.h says.
// A translation unit of its own: the compiler sees no caller's new
// beside this free.
#include "fail_nth.h"

#include <cstdlib>
#include <new>

namespace skiff_test {

FailNth adapterAllocs;
FailNth curlAllocs;
thread_local bool adapterArmed = false;
thread_local bool curlArmed = false;

} // namespace skiff_test

namespace {

void *Allocate(std::size_t n)
{
   if (skiff_test::adapterArmed && !skiff_test::adapterAllocs.Allow()) return nullptr;
   return std::malloc(n != 0 ? n : 1);
}

} // namespace

void *operator new(std::size_t n)
{
   void *p = Allocate(n);
   if (p == nullptr) throw std::bad_alloc();
   return p;
}
void *operator new[](std::size_t n)
{
   void *p = Allocate(n);
   if (p == nullptr) throw std::bad_alloc();
   return p;
}
void *operator new(std::size_t n, const std::nothrow_t &) noexcept
{
   return Allocate(n);
}
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept
{
   return Allocate(n);
}
void operator delete(void *p) noexcept
{
   std::free(p);
}
void operator delete[](void *p) noexcept
{
   std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
   std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
   std::free(p);
}
