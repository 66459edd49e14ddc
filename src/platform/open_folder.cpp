#include "platform/open_folder.h"

#include <gio/gio.h>

#include <system_error>

#include "base/window_thread.h"

namespace zc::platform {

void open_folder(const std::filesystem::path& path) {
  expect_off_window_thread("open_folder");
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) {
    return;
  }
  GFile* file = g_file_new_for_path(path.c_str());
  GAppInfo* handler = g_file_query_default_handler(file, nullptr, nullptr);
  if (handler != nullptr) {
    GList files{file, nullptr, nullptr};
    g_app_info_launch(handler, &files, nullptr, nullptr);
    g_object_unref(handler);
  }
  g_object_unref(file);
}

}  // namespace zc::platform
