// The replacement of operator new behind FailLargeAllocations.
#include "support/allocation_fault.h"

#include <dlfcn.h>

#include <cstdlib>
#include <new>

namespace pell::testing {
namespace {

thread_local size_t tLimit = 0;

using NewFn = void* (*)(size_t);

// The operator new this one replaces: the next definition after the test program's own.
NewFn nextNew() {
  static NewFn next = reinterpret_cast<NewFn>(::dlsym(RTLD_NEXT, "_Znwm"));
  return next;
}

}  // namespace

void setAllocationLimit(size_t bytes) { tLimit = bytes; }

}  // namespace pell::testing

void* operator new(size_t n) {
  if (pell::testing::tLimit != 0 && n > pell::testing::tLimit) throw std::bad_alloc();
  if (auto next = pell::testing::nextNew()) return next(n);
  std::abort();  // no allocator to hand on to: nothing could work
}
