#pragma once
// Writing a whole buffer to a file descriptor.

#include <string_view>

namespace zc::platform {

// Writes all of `data`, retrying after signals and short writes: 0 on success, else the errno
// of the failure.
int write_all(int fd, std::string_view data);

}  // namespace zc::platform
