#pragma once
// Files the kernel writes as they are read (/proc), whose size tells nothing.

#include <string>

namespace zc::platform {

// What the file holds, up to a read error: a process's files fail to read once it has ended.
std::string kernel_file_text(const std::string& file);

}  // namespace zc::platform
