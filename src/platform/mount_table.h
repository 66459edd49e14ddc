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
  int id = 0;                   // the table's mount ID
  int parent = 0;               // the ID of the mount it is mounted on
  std::filesystem::path point;  // absolute, as the table gives it with its escapes decoded
  std::string type;             // e.g. "ext4", "fuse.sshfs", "nfs4"
};

// The mounts in the order of the table.
using MountTable = std::vector<Mount>;

// The mounts of a text in the form of /proc/self/mountinfo; a line not in that form is left
// out.
MountTable parse_mount_info(std::string_view text);

// The mounts of this process; none when its table cannot be read.
MountTable this_process_mounts();

// Whether `path` is absolute and normal: no ".", ".." or empty component.
bool is_absolute_normal(const std::filesystem::path& path);

// The mount that a look at the absolute, normal path `path` reaches, as the kernel walks the
// mount tree: at each of the path's folders that is a mount point, the last mount there on the
// mount reached so far, and then the last mounted on that one at the same point. So a mount
// hidden by a later one over the same point or over a folder above it counts as the one that
// hides it. None when `path` is not absolute and normal or no mount holds it.
const Mount* mount_holding(const MountTable& mounts, const std::filesystem::path& path);

// Whether the absolute, normal path `path` lies on a file system on a disk of this machine,
// by the mount that holds it in `mounts`: not when that file system is reached through the
// network or a FUSE server, when its type is not known to be local, or when no mount holds
// the path.
bool on_local_file_system(const MountTable& mounts, const std::filesystem::path& path);

}  // namespace zc::platform
