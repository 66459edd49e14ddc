#include "shell/page_files.h"

#include <glib.h>

#include "base/utf8_text.h"

namespace zc::shell {

std::string display_name(const std::string& path) {
  gchar* shown = g_filename_display_name(path.c_str());
  std::string name(shown);
  g_free(shown);
  return name;
}

PageFiles page_files(const std::vector<std::string>& paths) {
  PageFiles files;
  for (const std::string& path : paths) {
    if (is_valid_utf8(path)) {
      files.paths.push_back(path);
    } else {
      files.refused.push_back(display_name(path));
    }
  }
  return files;
}

json page_files_json(const PageFiles& files) {
  return json{{"paths", files.paths}, {"refused", files.refused}};
}

}  // namespace zc::shell
