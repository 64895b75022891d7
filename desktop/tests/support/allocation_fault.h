#pragma once
// Allocations that fail on request, for tests of what code does when memory
// runs out. The test program's operator new hands every call on to the
// allocator it replaces (the sanitizer's, or the C++ library's), except that
// on a thread inside a FailLargeAllocations scope a request above the limit
// throws std::bad_alloc, as it would on a machine out of memory.
#include <cstddef>

namespace pell::testing {

// The limit of the calling thread (0: none).
void setAllocationLimit(size_t bytes);

class FailLargeAllocations {
 public:
  explicit FailLargeAllocations(size_t aboveBytes) { setAllocationLimit(aboveBytes); }
  ~FailLargeAllocations() { setAllocationLimit(0); }
  FailLargeAllocations(const FailLargeAllocations&) = delete;
  FailLargeAllocations& operator=(const FailLargeAllocations&) = delete;
};

}  // namespace pell::testing
