#pragma once
// Facts about the running program that differ between operating systems.

#include <filesystem>
#include <string>
#include <vector>

namespace zc::platform {

// The path by which the running executable was started.
std::filesystem::path executable_path();

// This launch's arguments as the program received them, its own name first.
std::vector<std::string> launch_arguments();

}  // namespace zc::platform
