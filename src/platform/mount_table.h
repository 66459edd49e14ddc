#pragma once
// Which file system a path lies on, as the mount table of this process tells it, without
// looking at the path itself: a look at a folder on a network or FUSE mount whose server does
// not answer holds the looking thread in the kernel until the server answers.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zc::platform {

struct Mount {
  std::filesystem::path point;  // absolute, as the table gives it with its escapes decoded
  std::string type;             // e.g. "ext4", "fuse.sshfs", "nfs4"
};

// The mounts in the order of the table: a later mount over the same point hides the earlier.
using MountTable = std::vector<Mount>;

// The mounts of a text in the form of /proc/self/mountinfo; a line not in that form is left
// out.
MountTable parse_mount_info(std::string_view text);

// The mounts of this process; none when its table cannot be read.
MountTable this_process_mounts();

// Whether the absolute, normal path `path` lies on a file system on a disk of this machine,
// by the mount that holds it in `mounts`: not when that file system is reached through the
// network or a FUSE server, when its type is not known to be local, or when no mount holds
// the path.
bool on_local_file_system(const MountTable& mounts, const std::filesystem::path& path);

}  // namespace zc::platform
