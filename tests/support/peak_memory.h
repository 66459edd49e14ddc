#pragma once
// The peak resident memory of the test process, for checking that a call holds only bounded
// memory.

#include <cstdint>

namespace zc::test {

// The peak resident memory since the last reset_peak_memory(), in bytes.
std::uint64_t peak_memory();
void reset_peak_memory();

}  // namespace zc::test
