#pragma once
// The process log of the test program, started once per process in a temporary work folder,
// and reading back what it holds.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zc::test {

// The text written into the current log file before the log was started.
inline constexpr const char* kPreStartMarker = "line written before the log started\n";

// Starts the log on first use and returns the current log file.
const std::filesystem::path& test_log_file();

// The whole current log file.
std::string read_test_log();

class LogCapture {
 public:
  LogCapture();
  // The log lines written since this capture was made.
  std::string text() const;

 private:
  std::filesystem::path file_;
  std::uintmax_t start_ = 0;
};

// The first whole line of `log` that contains `text`, without its line end; empty when none.
std::string log_line_with(const std::string& log, std::string_view text);

}  // namespace zc::test
