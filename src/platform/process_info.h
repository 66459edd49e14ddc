#pragma once
// Facts about the running program that differ between operating systems.

#include <filesystem>

namespace zc::platform {

// The path by which the running executable was started.
std::filesystem::path executable_path();

}  // namespace zc::platform
