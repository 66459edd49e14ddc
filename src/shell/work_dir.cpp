#include "shell/work_dir.h"

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "local/init_log.h"
#include "platform/app_dirs.h"
#include "platform/file_mode.h"
#include "platform/staged_file.h"

namespace zc::shell {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast";

void set_env(const char* name, const std::string& value) {
  if (setenv(name, value.c_str(), 1) != 0) {
    throw Panic(fmt::format("failed to set {}: {}", name, std::strerror(errno)));
  }
}

// The work folder holds copies of the user's videos and the log: the user's alone. A link in
// the place of a folder is the user's, and so is what it points to: both keep their mode.
void make_private(const std::string& folder) {
  if (auto made = platform::set_private_folder(folder); !made) {
    LOG_WARN("Cannot make {} private: {}", folder, made.error());
  }
}

}  // namespace

std::string helper_bin_dir(std::string_view work_dir) {
  while (!work_dir.empty() && (work_dir.back() == '/' || work_dir.back() == '\\')) {
    work_dir.remove_suffix(1);
  }
  return fmt::format("{}/ffmpeg/bin", work_dir);
}

std::string prefixed_path(std::string_view folder, std::string_view previous) {
  if (previous.empty()) {
    return std::string(folder);  // an empty entry would mean the current folder
  }
  return fmt::format("{}{}{}", folder, platform::kPathListSeparator, previous);
}

void init_process_env(const std::string& work_dir) {
  set_env("TAURI_APP_WORK_DIR", work_dir);
  std::string folder = helper_bin_dir(work_dir);
  const char* path = std::getenv("PATH");
  std::string_view previous;
  if (path != nullptr && g_utf8_validate(path, -1, nullptr)) {
    previous = path;
  }
  set_env("PATH", prefixed_path(folder, previous));
  LOG_INFO("FFmpeg sidecar bin dir prepended to PATH: {}", folder);
}

Status create_work_folders(const std::string& work_dir) {
  for (std::string_view name : kWorkFolders) {
    std::string folder = fmt::format("{}/{}", work_dir, name);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (!error && !std::filesystem::is_directory(folder, error)) {
      error = std::make_error_code(std::errc::not_a_directory);
    }
    if (error) {
      return error_text(fmt::format("Failed to create {}: {}", folder, error.message()));
    }
    make_private(folder);
  }
  make_private(work_dir);
  return ok_status();
}

void remove_abandoned_staged_files_in_work_folders(const std::string& work_dir) {
  // Page imports, and renders into the output folder the page gives unless the user chose one.
  for (std::string_view folder : {kSourceFolder, kOutputFolder}) {
    (void)platform::remove_abandoned_staged_files_in(std::filesystem::path(work_dir) / folder);
  }
}

}  // namespace zc::shell
