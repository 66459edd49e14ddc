#pragma once
// A folder listing that is closed when its owner goes.

#include <dirent.h>

#include <memory>

namespace zc::platform {

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

using UniqueDir = std::unique_ptr<DIR, CloseDir>;

}  // namespace zc::platform
