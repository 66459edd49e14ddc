#pragma once
// An application handle for tests: records emitted events and restart requests.

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/app_handle.h"

namespace zc::test {

// Thrown by FakeAppHandle::restart in place of ending the process.
struct RestartRequested : std::runtime_error {
  RestartRequested() : std::runtime_error("restart requested") {}
};

class FakeAppHandle : public AppHandle {
 public:
  explicit FakeAppHandle(std::filesystem::path data_dir = {}) : data_dir_(std::move(data_dir)) {}

  void emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    event_times_.push_back(std::chrono::steady_clock::now());
  }
  std::string version() const override { return version_; }
  std::filesystem::path data_dir() const override { return data_dir_; }
  UpdaterSettings updater_settings() const override { return updater_settings_; }
  // None until a test names one, so that no test can replace its own program.
  Result<std::filesystem::path> executable() const override {
    if (executable_.empty()) {
      return error_text("the test named no executable");
    }
    return executable_;
  }
  [[noreturn]] void restart() override {
    restarts_ += 1;
    throw RestartRequested();
  }

  std::vector<std::pair<std::string, json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // When each event of events() was emitted.
  std::vector<std::chrono::steady_clock::time_point> event_times() const {
    std::lock_guard lock(mutex_);
    return event_times_;
  }
  int restarts() const { return restarts_; }

  void set_version(std::string version) { version_ = std::move(version); }
  void set_updater_settings(UpdaterSettings settings) { updater_settings_ = std::move(settings); }
  void set_executable(std::filesystem::path executable) { executable_ = std::move(executable); }

 private:
  std::filesystem::path data_dir_;
  std::string version_ = "1.7.2";
  UpdaterSettings updater_settings_;
  std::filesystem::path executable_;
  std::atomic<int> restarts_{0};
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;
  std::vector<std::chrono::steady_clock::time_point> event_times_;
};

}  // namespace zc::test
