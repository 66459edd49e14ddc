#pragma once
// Permissions of the program's own files and folders, never set through a link.

#include <filesystem>

#include "base/result.h"

namespace zc::platform {

// Sets the permission bits 0755 on a regular file; a symbolic link is not followed. The
// error text names the path and the system's reason.
Status set_executable(const std::filesystem::path& file);

// Sets the permission bits 0700 on a folder; a symbolic link is not followed.
Status set_private_folder(const std::filesystem::path& folder);

}  // namespace zc::platform
