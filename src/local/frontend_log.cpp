#include "local/frontend_log.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_runtime.h"
#include "local/init_log.h"

namespace zc {
namespace {

constexpr std::string_view kLogTarget = "frontend";
constexpr std::string_view kRecord = "struct FrontendLogRecord";

}  // namespace

Result<FrontendLogRecord> read_frontend_log_record(const json& value) {
  if (value.is_array()) {
    if (value.size() != 2) {
      return invalid_length(value.size(), "struct FrontendLogRecord with 2 elements");
    }
    auto level = read_text(value[0]);
    if (!level) {
      return std::move(level).take_error();
    }
    auto message = read_text(value[1]);
    if (!message) {
      return std::move(message).take_error();
    }
    return FrontendLogRecord{std::move(level).value(), std::move(message).value()};
  }
  if (!value.is_object()) {
    return invalid_type(value, kRecord);
  }
  // Keys are visited in byte order: "level" before "message".
  std::optional<std::string> level;
  std::optional<std::string> message;
  for (const auto& [key, field] : value.items()) {
    std::optional<std::string>* slot = key == "level"     ? &level
                                       : key == "message" ? &message
                                                          : nullptr;
    if (slot == nullptr) {
      continue;
    }
    auto text = read_text(field);
    if (!text) {
      return std::move(text).take_error();
    }
    *slot = std::move(text).value();
  }
  if (!level) {
    return missing_field("level");
  }
  if (!message) {
    return missing_field("message");
  }
  return FrontendLogRecord{std::move(*level), std::move(*message)};
}

LogLevel frontend_log_level(const std::string& level) {
  if (level == "error")
    return LogLevel::error;
  if (level == "warn")
    return LogLevel::warn;
  if (level == "debug")
    return LogLevel::debug;
  if (level == "trace")
    return LogLevel::trace;
  return LogLevel::info;
}

std::string escape_line_breaks(const std::string& message) {
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    auto c = static_cast<unsigned char>(message[i]);
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') {
        ++i;
      }
      out += "\\n";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += fmt::format("\\u{:04x}", c);
    } else if (auto next = i + 1 < message.size() ? static_cast<unsigned char>(message[i + 1]) : 0;
               c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      // U+0080 to U+009F in UTF-8.
      out += fmt::format("\\u{:04x}", next);
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void write_frontend_records(const std::vector<FrontendLogRecord>& records) {
  for (const auto& record : records) {
    LogLevel level = frontend_log_level(record.level);
    if (log_enabled(level, kLogTarget)) {
      log_write(level, kLogTarget, "frontend", 0, escape_line_breaks(record.message));
    }
  }
}

boost::asio::awaitable<Result<json>> write_frontend_logs(AppHandle&,
                                                         std::vector<FrontendLogRecord> records) {
  std::optional<std::string> failure;
  try {
    co_await boost::asio::co_spawn(
        runtime::blocking_pool(),
        [&records]() -> boost::asio::awaitable<void> {
          write_frontend_records(records);
          co_return;
        },
        boost::asio::use_awaitable);
  } catch (...) {
    failure = describe_panic(std::current_exception()).payload;
  }
  if (failure) {
    co_return error_text("write_frontend_logs task failed: " + *failure);
  }
  co_return json(nullptr);
}

}  // namespace zc
