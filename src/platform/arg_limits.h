#pragma once
// What the system allows on the command line of a program it starts.

#include <cstddef>

namespace zc::platform {

// The longest single argument in bytes, its terminating NUL not counted: Linux takes 32 pages
// for each argument, and pages are at least 4 KiB.
inline constexpr std::size_t kMaxArgumentBytes = 32 * 4096 - 1;

}  // namespace zc::platform
