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

// Takes the owner's bits out of the process's umask and keeps the group's and others': what the
// program and its libraries create afterwards, the user may read, write and enter whatever
// umask the program was started with. Reading the umask sets it, so this is called before any
// thread starts.
void clear_owner_bits_of_umask();

}  // namespace zc::platform
