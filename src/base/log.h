#pragma once
// The process's one log. Each module names its target once:
//   namespace { constexpr std::string_view kLogTarget = "zephyr_cast::storage"; }
// and logs with LOG_INFO("Saved {}", path). Nothing is written before init_logging.

#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace zc {

enum class LogLevel { error, warn, info, debug, trace };

// Whether a line at this level would reach the log now.
bool log_enabled(LogLevel level, std::string_view target);

// Writes one record; `file` may be null and `line` 0 when unknown.
void log_write(LogLevel level, std::string_view target, const char* file, std::uint32_t line,
               std::string_view message);

}  // namespace zc

#define ZC_LOG(level, target, ...)                                                    \
  do {                                                                                \
    if (::zc::log_enabled(level, target)) {                                           \
      ::zc::log_write(level, target, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
    }                                                                                 \
  } while (0)

#define LOG_ERROR(...) ZC_LOG(::zc::LogLevel::error, kLogTarget, __VA_ARGS__)
#define LOG_WARN(...) ZC_LOG(::zc::LogLevel::warn, kLogTarget, __VA_ARGS__)
#define LOG_INFO(...) ZC_LOG(::zc::LogLevel::info, kLogTarget, __VA_ARGS__)
#define LOG_DEBUG(...) ZC_LOG(::zc::LogLevel::debug, kLogTarget, __VA_ARGS__)
