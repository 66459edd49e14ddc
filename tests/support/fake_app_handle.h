#pragma once
// An application handle for tests: records emitted events.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app_handle.h"

namespace zc::test {

class FakeAppHandle : public AppHandle {
 public:
  explicit FakeAppHandle(std::filesystem::path data_dir = {}) : data_dir_(std::move(data_dir)) {}

  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  std::string version() const override { return "1.7.2"; }
  std::filesystem::path data_dir() const override { return data_dir_; }

  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::filesystem::path data_dir_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace zc::test
