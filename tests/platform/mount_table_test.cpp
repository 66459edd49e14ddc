#include "platform/mount_table.h"

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace zc::platform {
namespace {

namespace fs = std::filesystem;

// A line of /proc/self/mountinfo for a mount of `type` at `point`, as the table writes it.
std::string mount_line(int id, const std::string& point, const std::string& type,
                       const std::string& optional_fields = "shared:1") {
  return std::to_string(id) + " 1 0:" + std::to_string(id) + " / " + point + " rw,relatime " +
         optional_fields + " - " + type + " source rw\n";
}

TEST(mount_table, a_path_is_local_by_the_file_system_of_the_mount_that_holds_it) {
  std::string text =
      mount_line(20, "/", "ext4") + mount_line(21, "/proc", "proc", "") +
      mount_line(22, "/home", "xfs") + mount_line(23, "/srv", "btrfs") +
      mount_line(24, "/tmp", "tmpfs") +
      mount_line(25, "/home/u/remote", "fuse.sshfs", "shared:5 master:2") +
      mount_line(26, "/home/u/remote/local", "ext4") + mount_line(27, "/net/nfs", "nfs4") +
      mount_line(28, "/net/smb", "cifs") + mount_line(29, "/net/smb3", "smb3") +
      mount_line(30, "/vm", "9p") + mount_line(31, "/mnt/ntfs", "fuseblk") +
      mount_line(32, "/mnt/f", "fuse") + mount_line(33, "/mnt/dav", "fuse.davfs") +
      mount_line(34, "/mnt/ceph", "ceph") +
      mount_line(35, "/mnt/My\\040Videos\\134x", "fuse.sshfs") +
      mount_line(36, "/mnt/new", "somefs") +
      // mounted over the earlier mount at the same point
      mount_line(37, "/srv", "nfs") + "garbage line\n" + "40 1 0:40 / /mnt/cut rw - \n";
  MountTable mounts = parse_mount_info(text);
  struct Row {
    const char* path;
    bool local;
  } rows[] = {
      {"/", true},
      {"/var/videos", true},
      {"/home/u/Videos", true},
      {"/tmp/out", true},
      {"/home/u/remote", false},
      {"/home/u/remote/out", false},
      {"/home/u/remote/local/out", true},
      {"/home/u/remotely", true},  // beside the mount, not below it
      {"/net/nfs/out", false},
      {"/net/smb/out", false},
      {"/net/smb3", false},
      {"/vm/share", false},
      {"/mnt/ntfs/x", false},
      {"/mnt/f/x", false},
      {"/mnt/dav/x", false},
      {"/mnt/ceph/x", false},
      {"/mnt/My Videos\\x/out", false},
      {"/mnt/My\\040Videos\\134x/out", true},  // the escapes are not the name
      {"/mnt/new/x", false},                   // a type not known to be local
      {"/srv/x", false},
      {"relative/out", false},
      {"/home/u/remote/local/../out", false},  // not normal: it may lie on either mount
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(on_local_file_system(mounts, row.path), row.local);
  }
}

TEST(mount_table, a_path_outside_every_mount_is_not_local) {
  MountTable mounts = parse_mount_info(mount_line(20, "/data", "ext4"));
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_TRUE(on_local_file_system(mounts, "/data/out"));
  EXPECT_FALSE(on_local_file_system(mounts, "/home/out"));
  EXPECT_FALSE(on_local_file_system({}, "/home/out"));
  EXPECT_FALSE(on_local_file_system(parse_mount_info("not a table\n"), "/home/out"));
}

TEST(mount_table, the_mount_table_of_this_process_holds_its_root) {
  MountTable mounts = this_process_mounts();
  ASSERT_FALSE(mounts.empty());
  EXPECT_TRUE(std::any_of(mounts.begin(), mounts.end(),
                          [](const Mount& mount) { return mount.point == fs::path("/"); }));
}

}  // namespace
}  // namespace zc::platform
