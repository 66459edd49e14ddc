#pragma once
// Configuration of the process log: the line format, the size-rotated file in
// "{work_dir}/logs", the copy of error lines on standard error, and the panic hook.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/log.h"

namespace zc {

inline constexpr std::uint64_t kLogRotateBytes = 5'242'880;
inline constexpr std::size_t kLogKeptFiles = 3;

// Starts the log in "{work_dir}/logs" and installs the panic hook. Throws std::runtime_error
// ("Failed to initialise the log: ...") when the log cannot be started.
void init_logging(const std::string& work_dir);

// From now on every occurrence of `secret` in a logged message is written as kRedactedText,
// in the file and on standard error alike. An empty secret is ignored.
void add_log_secret(std::string secret);
inline constexpr std::string_view kRedactedText = "<redacted>";

// One log line without its line end: "[%m-%d %H:%M:%S.%f] LEVEL [file:line] message", local time.
std::string format_log_line(std::chrono::system_clock::time_point time, LogLevel level,
                            std::optional<std::string_view> source_path,
                            std::optional<std::uint32_t> line, std::string_view message);

// The base name of the running executable without its extension.
std::string executable_stem();

// A panic raised on purpose, carrying where it was raised.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message,
                 std::source_location where = std::source_location::current())
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

// The location ("file:line") and payload text of a caught exception; "<unknown>:0" when it
// carries no location, "<non-string panic payload>" when it carries no text.
struct PanicInfo {
  std::string location;
  std::string payload;
};
PanicInfo describe_panic(std::exception_ptr error);

// Logs "Panic at {location}: {payload}" at error level when the log is active.
void log_panic(const PanicInfo& info);

}  // namespace zc
