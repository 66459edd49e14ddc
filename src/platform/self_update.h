#pragma once
// The platform's side of installing an application update: which package of a manifest
// fits, where the running program lives, and how it starts again.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace zc::platform {

// The manifest's key for this platform's packages: "linux-x86_64", "windows-x86_64", ...
std::string update_target();

// The file of the running executable, links resolved. Read it before an update replaces the
// file: afterwards the system names the replaced file.
Result<std::filesystem::path> running_executable();

// Starts `executable` in a session of its own with this launch's arguments (the program's own
// name as it was given) and answers the new process's id.
Result<int> start_again(const std::filesystem::path& executable);

}  // namespace zc::platform
