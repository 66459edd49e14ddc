#pragma once
// The bytes that this process has read and written through system calls so far, for checking
// how much a call reads or writes whatever its speed.

#include <cstdint>

namespace zc::test {

struct IoCounts {
  std::uint64_t read = 0;
  std::uint64_t written = 0;
};

IoCounts io_counts();

}  // namespace zc::test
