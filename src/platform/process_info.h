#pragma once
// Facts about the running program that differ between operating systems.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zc::platform {

// The path by which the running executable was started.
std::filesystem::path executable_path();

// This launch's arguments as the program received them, its own name first.
std::vector<std::string> launch_arguments();

// How many bytes the process has read through read calls so far, from files, pipes and
// sockets alike; none when that cannot be read.
std::optional<std::uint64_t> bytes_read_by(std::uint32_t pid);

}  // namespace zc::platform
