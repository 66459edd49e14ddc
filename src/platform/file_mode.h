#pragma once
// Making a helper program runnable.

#include <filesystem>

#include "base/result.h"

namespace zc::platform {

// Sets the permission bits 0755 on a regular file; a symbolic link is not followed. The
// error text names the path and the system's reason.
Status set_executable(const std::filesystem::path& file);

}  // namespace zc::platform
