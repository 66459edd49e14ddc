#include "support/allocation_count.h"

#include <cstdlib>
#include <new>

namespace {

thread_local int t_counting = 0;
thread_local std::uint64_t t_allocations = 0;

}  // namespace

// The test program's global allocation functions: malloc and free as the library's own, with
// a count while an AllocationCount lives on the thread.
void* operator new(std::size_t size) {
  if (t_counting > 0) {
    ++t_allocations;
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace zc::test {

AllocationCount::AllocationCount() : start_(t_allocations) {
  ++t_counting;
}

AllocationCount::~AllocationCount() {
  --t_counting;
}

std::uint64_t AllocationCount::count() const {
  return t_allocations - start_;
}

}  // namespace zc::test
