#pragma once
// A folder reached through this machine's own file systems only: a look at a name on a network
// or FUSE file system whose server does not answer holds the looking thread in the kernel
// until the server answers, so a name there is never looked at, nor a link there followed.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/mount_table.h"

namespace zc::platform {

// The most links followed on the way, as the kernel follows them.
inline constexpr int kMaxFollowedLinks = 40;

struct LocalFolder {
  enum class Reach {
    folder,     // `real` is the folder
    no_folder,  // nothing there, a file, or a step of the way missing or not a folder
    not_local,  // the way leads through a file system that is not local
    unknown,    // the system did not tell: `error`
  };
  Reach reach = Reach::unknown;
  std::filesystem::path real;  // the folder's path, its links resolved
  std::string error;           // the system's description, e.g. "Permission denied"
};

// Follows the absolute path `path` from the root one name at a time, links too: each name is
// looked at only once `mounts` tells that the folder it is in and the name itself lie on local
// file systems (on_local_file_system).
LocalFolder reach_local_folder(const MountTable& mounts, const std::filesystem::path& path);

// How reach_local_folder looks at a name: lstat, unless a test has put a recorder of the calls
// in its place. Answers as lstat does.
using LookStep = int (*)(const char* path, struct stat* out);
// Answers the step it replaces.
LookStep set_look_step(LookStep step);

}  // namespace zc::platform
