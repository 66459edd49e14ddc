#include "support/allocation_count.h"

#include <cstdlib>
#include <new>

namespace {

thread_local int t_counting = 0;
thread_local std::uint64_t t_allocations = 0;

}  // namespace

namespace {

void* counted_malloc(std::size_t size) noexcept {
  if (t_counting > 0) {
    ++t_allocations;
  }
  return std::malloc(size == 0 ? 1 : size);
}

void* counted_new(std::size_t size) {
  if (void* p = counted_malloc(size)) {
    return p;
  }
  throw std::bad_alloc();
}

}  // namespace

// The test program's global allocation functions, every form of them over malloc and free so
// that each allocation is freed by the same family: a count while an AllocationCount lives on
// the thread.
void* operator new(std::size_t size) {
  return counted_new(size);
}
void* operator new[](std::size_t size) {
  return counted_new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted_malloc(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted_malloc(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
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
