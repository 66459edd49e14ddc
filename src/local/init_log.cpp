#include "local/init_log.h"

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "local/log_file.h"
#include "platform/process_info.h"

namespace zc {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast::init_log";

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::error:
      return spdlog::level::err;
    case LogLevel::warn:
      return spdlog::level::warn;
    case LogLevel::info:
      return spdlog::level::info;
    case LogLevel::debug:
      return spdlog::level::debug;
    case LogLevel::trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

LogLevel from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
      return LogLevel::error;
    case spdlog::level::warn:
      return LogLevel::warn;
    case spdlog::level::debug:
      return LogLevel::debug;
    case spdlog::level::trace:
      return LogLevel::trace;
    default:
      return LogLevel::info;
  }
}

std::string_view level_word(LogLevel level) {
  switch (level) {
    case LogLevel::error:
      return "ERROR";
    case LogLevel::warn:
      return "WARN";
    case LogLevel::info:
      return "INFO";
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::trace:
      return "TRACE";
  }
  return "INFO";
}

// Formats every line, for the file and for standard error alike, with format_log_line.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::optional<std::string_view> file;
    if (msg.source.filename != nullptr) {
      file = msg.source.filename;
    }
    std::optional<std::uint32_t> line;
    if (msg.source.line > 0) {
      line = static_cast<std::uint32_t>(msg.source.line);
    }
    std::string text = format_log_line(msg.time, from_spdlog(msg.level), file, line,
                                       std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(text.data(), text.data() + text.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

class RotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingSink(std::unique_ptr<RotatingLogFile> file) : file_(std::move(file)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    file_->write(std::string_view(buf.data(), buf.size()));
  }
  void flush_() override {}

 private:
  std::unique_ptr<RotatingLogFile> file_;
};

// The process's one logger, owned here; set once and never destroyed, since other threads may
// log until the process ends.
std::atomic<spdlog::logger*> g_logger{nullptr};
std::mutex g_init_mutex;
// Texts never written to the log, and whether there are any (read without the lock).
std::mutex g_secrets_mutex;
std::vector<std::string> g_secrets;
std::atomic<bool> g_has_secrets{false};

std::string redacted(std::string_view message) {
  std::string text(message);
  std::lock_guard lock(g_secrets_mutex);
  for (const std::string& secret : g_secrets) {
    for (auto at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kRedactedText.size())) {
      text.replace(at, secret.size(), kRedactedText);
    }
  }
  return text;
}
std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
  log_panic(describe_panic(std::current_exception()));
  if (g_previous_terminate != nullptr) {
    g_previous_terminate();
  }
  std::abort();
}

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point time, LogLevel level,
                            std::optional<std::string_view> source_path,
                            std::optional<std::uint32_t> line, std::string_view message) {
  auto since_epoch = time.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm local{};
  localtime_r(&t, &local);

  std::string_view file = "<unnamed>";
  if (source_path) {
    file = *source_path;
    auto cut = file.find_last_of("/\\");
    if (cut != std::string_view::npos) {
      file.remove_prefix(cut + 1);
    }
  }
  return fmt::format("[{:02}-{:02} {:02}:{:02}:{:02}.{:06}] {} [{}:{}] {}", local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, micros,
                     level_word(level), file, line.value_or(0), message);
}

std::string executable_stem() {
  return platform::executable_path().stem().string();
}

void init_logging(const std::string& work_dir) {
  std::lock_guard lock(g_init_mutex);
  std::unique_ptr<spdlog::logger> logger;
  std::optional<std::string> notice;
  try {
    if (g_logger.load() != nullptr) {
      throw std::runtime_error("a logger is already registered for this process");
    }
    auto file = std::make_unique<RotatingLogFile>(work_dir + "/logs", executable_stem(),
                                                  kLogRotateBytes, kLogKeptFiles);
    notice = file->start_notice();
    auto file_sink = std::make_shared<RotatingSink>(std::move(file));
    auto error_copy = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    error_copy->set_level(spdlog::level::err);
    logger = std::make_unique<spdlog::logger>("zephyr_cast",
                                              spdlog::sinks_init_list{file_sink, error_copy});
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Failed to initialise the log: ") + e.what());
  }
  logger->set_formatter(std::make_unique<LineFormatter>());
  logger->set_level(spdlog::level::info);
  g_logger.store(logger.release(), std::memory_order_release);
  g_previous_terminate = std::set_terminate(on_terminate);
  if (notice) {
    LOG_WARN("{}", *notice);
  }
}

bool log_enabled(LogLevel level, std::string_view /*target*/) {
  spdlog::logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->should_log(to_spdlog(level));
}

void log_write(LogLevel level, std::string_view /*target*/, const char* file, std::uint32_t line,
               std::string_view message) {
  spdlog::logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) {
    return;
  }
  spdlog::source_loc where{file, static_cast<int>(line), nullptr};
  if (g_has_secrets.load(std::memory_order_acquire)) {
    logger->log(where, to_spdlog(level), redacted(message));
  } else {
    logger->log(where, to_spdlog(level), message);
  }
}

void add_log_secret(std::string secret) {
  if (secret.empty()) {
    return;
  }
  std::lock_guard lock(g_secrets_mutex);
  g_secrets.push_back(std::move(secret));
  g_has_secrets.store(true, std::memory_order_release);
}

PanicInfo describe_panic(std::exception_ptr error) {
  PanicInfo info{"<unknown>:0", "<non-string panic payload>"};
  if (!error) {
    return info;
  }
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    info.location = fmt::format("{}:{}", p.where().file_name(), p.where().line());
    info.payload = p.what();
  } catch (const std::exception& e) {
    info.payload = e.what();
  } catch (const std::string& s) {
    info.payload = s;
  } catch (const char* s) {
    info.payload = s;
  } catch (...) {
  }
  return info;
}

void log_panic(const PanicInfo& info) {
  LOG_ERROR("Panic at {}: {}", info.location, info.payload);
}

}  // namespace zc
