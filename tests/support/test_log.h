#pragma once
// The process log of the test program, started once per process in a temporary work folder.

#include <filesystem>
#include <string>

namespace zc::test {

// The text written into the current log file before the log was started.
inline constexpr const char* kPreStartMarker = "line written before the log started\n";

// Starts the log on first use and returns the current log file.
const std::filesystem::path& test_log_file();

// The whole current log file.
std::string read_test_log();

}  // namespace zc::test
