#pragma once
// Local files handed to the page. A page text is Unicode and a Linux path is bytes: a path that
// is not UTF-8 cannot reach the page and come back unchanged, so such a file is refused and
// named only as GLib displays it (its invalid bytes shown as U+FFFD).

#include <string>
#include <vector>

#include "base/json_read.h"

namespace zc::shell {

struct PageFiles {
  std::vector<std::string> paths;    // the UTF-8 paths, as they are
  std::vector<std::string> refused;  // the display names of the others
};

// The paths in their order, split into those the page takes and those it cannot.
PageFiles page_files(const std::vector<std::string>& paths);

// {"paths": [...], "refused": [...]}
json page_files_json(const PageFiles& files);

// The path as GLib displays it.
std::string display_name(const std::string& path);

}  // namespace zc::shell
