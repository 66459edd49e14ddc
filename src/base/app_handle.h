#pragma once
// What the back end needs of the running application: the shell provides the real handle,
// tests a fake one.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json_read.h"

#include "base/result.h"

namespace zc {

// Settings of the self-updater, from the compiled configuration.
struct UpdaterSettings {
  std::string endpoint;    // address of the update manifest
  std::string public_key;  // standard base64 of the two-line minisign public-key file
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends a named event with a JSON payload to the page. Callable from any thread.
  virtual void emit(std::string_view event, const json& payload) = 0;
  // The package version, e.g. "1.7.2".
  virtual std::string version() const = 0;
  // The application-data directory derived from the application identifier.
  virtual std::filesystem::path data_dir() const = 0;
  virtual UpdaterSettings updater_settings() const = 0;
  // The running program's executable file, links resolved, as found at start-up: the file
  // that an update replaces and a restart starts.
  virtual Result<std::filesystem::path> executable() const = 0;
  // Starts the program anew from executable() with this launch's arguments, after releasing
  // the single-instance lock, and ends this process. Callable from any thread.
  [[noreturn]] virtual void restart() = 0;
};

}  // namespace zc
