#pragma once
// The platform's side of installing an application update: which package of a manifest
// fits, where the running program lives, and how its executable is replaced.

#include <filesystem>
#include <string>
#include <string_view>

#include "result.h"

namespace zc::platform {

// The manifest's key for this platform's packages: "linux-x86_64", "windows-x86_64", ...
std::string update_target();

// The file of the running executable, links resolved.
Result<std::filesystem::path> running_executable();

// Writes `bytes` to a new file in the folder of `target`, with the mode of `target`, and
// renames it over `target`; a failure leaves `target` as it was.
Status replace_executable(const std::filesystem::path& target, std::string_view bytes);

}  // namespace zc::platform
