#pragma once
// What the back end needs of the running application: the shell provides the real handle,
// tests a fake one.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zc {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends a named event with a JSON payload to the page. Callable from any thread.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // The package version, e.g. "1.7.2".
  virtual std::string version() const = 0;
  // The application-data directory derived from the application identifier.
  virtual std::filesystem::path data_dir() const = 0;
};

}  // namespace zc
