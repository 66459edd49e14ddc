#pragma once
// What the system takes as a path.

#include <climits>
#include <cstddef>

namespace zc::platform {

// The longest path in bytes, its terminating NUL not counted; the system refuses longer ones
// (ENAMETOOLONG) wherever it is given one.
inline constexpr std::size_t kMaxPathBytes = PATH_MAX - 1;

}  // namespace zc::platform
