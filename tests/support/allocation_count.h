#pragma once
// Counting the allocations that one thread makes, for checking that work does not copy what
// it only needs to read.

#include <cstdint>

namespace zc::test {

// Counts the calls of the global operator new on this thread while the object lives.
class AllocationCount {
 public:
  AllocationCount();
  ~AllocationCount();
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

  std::uint64_t count() const;

 private:
  std::uint64_t start_;
};

}  // namespace zc::test
