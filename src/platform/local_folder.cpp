#include "platform/local_folder.h"

#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/process.h"

namespace zc::platform {
namespace {

namespace fs = std::filesystem;

std::atomic<LookStep> look_step{&::lstat};

using Reach = LocalFolder::Reach;

LocalFolder reached(Reach reach) {
  return LocalFolder{reach, {}, {}};
}

LocalFolder unknown(int error) {
  return LocalFolder{Reach::unknown, {}, os_error_text(error)};
}

// Puts the names of `path` on `names`, the first on top.
void push_names(std::vector<fs::path>& names, const fs::path& path) {
  std::vector<fs::path> in_order(path.begin(), path.end());
  names.insert(names.end(), in_order.rbegin(), in_order.rend());
}

}  // namespace

LocalFolder reach_local_folder(const MountTable& mounts, const fs::path& path) {
  // `folder` is always a real path: a folder whose way holds no link; a relative path starts
  // nowhere local.
  fs::path folder = path.root_path();
  std::vector<fs::path> names;
  push_names(names, path);
  int links = 0;
  while (!names.empty()) {
    fs::path name = std::move(names.back());
    names.pop_back();
    if (name.empty() || name == ".") {  // "" after a trailing separator
      continue;
    }
    if (name.is_absolute()) {  // the root that starts the path or an absolute link's target
      folder = name;
      continue;
    }
    if (name == "..") {
      folder = folder.parent_path();
      continue;
    }
    fs::path next = folder / name;
    // `next` may be the point of a mount on the folder's.
    if (!on_local_file_system(mounts, folder) || !on_local_file_system(mounts, next)) {
      return reached(Reach::not_local);
    }
    struct stat info {};
    if (look_step.load()(next.c_str(), &info) != 0) {
      return errno == ENOENT || errno == ENOTDIR ? reached(Reach::no_folder) : unknown(errno);
    }
    if (S_ISLNK(info.st_mode)) {
      if (++links > kMaxFollowedLinks) {
        return unknown(ELOOP);
      }
      std::error_code error;
      fs::path target = fs::read_symlink(next, error);
      if (error) {
        return unknown(error.value());
      }
      push_names(names, target);
      continue;
    }
    if (!S_ISDIR(info.st_mode)) {
      return reached(Reach::no_folder);
    }
    folder = std::move(next);
  }
  if (!on_local_file_system(mounts, folder)) {
    return reached(Reach::not_local);
  }
  return LocalFolder{Reach::folder, std::move(folder), {}};
}

LookStep set_look_step(LookStep step) {
  return look_step.exchange(step);
}

}  // namespace zc::platform
