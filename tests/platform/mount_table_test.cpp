#include "platform/mount_table.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/fresh_process.h"
#include "support/private_mounts.h"
#include "support/temp_dir.h"

namespace zc::platform {
namespace {

namespace fs = std::filesystem;

// A line of /proc/self/mountinfo for a mount of `type` at `point` on the mount `parent`, as the
// table writes it.
std::string mount_line(int id, int parent, const std::string& point, const std::string& type,
                       const std::string& optional_fields = "shared:1") {
  return std::to_string(id) + " " + std::to_string(parent) + " 0:" + std::to_string(id) + " / " +
         point + " rw,relatime " + optional_fields + " - " + type + " source rw\n";
}

TEST(mount_table, a_path_is_local_by_the_file_system_of_the_mount_that_holds_it) {
  std::string text =
      mount_line(20, 1, "/", "ext4") + mount_line(21, 20, "/proc", "proc", "") +
      mount_line(22, 20, "/home", "xfs") + mount_line(23, 20, "/srv", "btrfs") +
      mount_line(24, 20, "/tmp", "tmpfs") +
      mount_line(25, 22, "/home/u/remote", "fuse.sshfs", "shared:5 master:2") +
      mount_line(26, 25, "/home/u/remote/local", "ext4") + mount_line(27, 20, "/net/nfs", "nfs4") +
      mount_line(28, 20, "/net/smb", "cifs") + mount_line(29, 20, "/net/smb3", "smb3") +
      mount_line(30, 20, "/vm", "9p") + mount_line(31, 20, "/mnt/ntfs", "fuseblk") +
      mount_line(32, 20, "/mnt/f", "fuse") + mount_line(33, 20, "/mnt/dav", "fuse.davfs") +
      mount_line(34, 20, "/mnt/ceph", "ceph") +
      mount_line(35, 20, "/mnt/My\\040Videos\\134x", "fuse.sshfs") +
      mount_line(36, 20, "/mnt/new", "somefs") +
      // mounted over the earlier mount at the same point
      mount_line(37, 23, "/srv", "nfs") +
      // the escape is the point's last four characters
      mount_line(38, 20, "/mnt/ends\\040", "fuse.sshfs") +
      // the root of most containers and live systems
      mount_line(39, 20, "/containers/root", "overlay") +
      // no mount ID, on the NFS mount
      "x 27 0:41 / /net/nfs/cut rw - ext4 source rw\n" + "garbage line\n" +
      "40 20 0:40 / /mnt/cut rw - \n";
  MountTable mounts = parse_mount_info(text);
  struct Row {
    const char* path;
    bool local;
  } rows[] = {
      {"/", true},
      {"/var/videos", true},
      {"/home/u/Videos", true},
      {"/tmp/out", true},
      {"/proc/self", false},
      {"/home/u/remote", false},
      {"/home/u/remote/out", false},
      {"/home/u/remote/local/out", true},
      {"/home/u/remotely", true},  // beside the mount, not below it
      {"/net/nfs/out", false},
      {"/net/nfs/cut/out", false},
      {"/net/smb/out", false},
      {"/net/smb3", false},
      {"/vm/share", false},
      {"/mnt/ntfs/x", false},
      {"/mnt/f/x", false},
      {"/mnt/dav/x", false},
      {"/mnt/ceph/x", false},
      {"/mnt/My Videos\\x/out", false},
      {"/mnt/My\\040Videos\\134x/out", true},  // the escapes are not the name
      {"/mnt/ends /out", false},
      {"/mnt/ends/out", true},
      {"/mnt/new/x", false},  // a type not known to be local
      {"/mnt/cut/x", true},
      {"/containers/root/out", true},
      {"/srv/x", false},
      {"relative/out", false},
      {"/home/u/remote/local/../out", false},  // not normal: it may lie on either mount
      {"/home/u/remote/local/./out", false},
      {"/home/u/remote//local/out", false},
      {"/home/u/remote/local/", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(on_local_file_system(mounts, row.path), row.local);
  }
}

// The mount that holds a path is found through the mount tree, as the kernel reaches it, not by
// the deepest mount point or the order of the table.
TEST(mount_table, the_mount_that_holds_a_path_is_the_one_reached_through_the_tree) {
  std::string text =
      // a mount at a shallower point listed first, as the table of a booted system may list it
      mount_line(11, 12, "/net/share", "nfs4") + mount_line(1, 0, "/", "ext4") +
      mount_line(12, 1, "/net", "tmpfs") +
      // a local mount hidden by a later one on its parent's folder
      mount_line(2, 1, "/media/disk", "ext4") + mount_line(3, 1, "/media", "fuse.sshfs") +
      // a network mount hidden so
      mount_line(4, 1, "/mnt/nas", "nfs4") + mount_line(5, 1, "/mnt", "ext4") +
      mount_line(6, 5, "/mnt/usb", "vfat") +
      // mounted over the same point, the later mount first in the table
      mount_line(8, 7, "/data", "ext4") + mount_line(7, 1, "/data", "nfs") +
      // three mounts stacked on one point
      mount_line(9, 1, "/srv", "ext4") + mount_line(10, 9, "/srv", "cifs") +
      mount_line(13, 10, "/srv", "xfs") +
      // a mount on a folder of a mount that a later one hides
      mount_line(14, 9, "/srv/old", "ext4");
  MountTable mounts = parse_mount_info(text);
  ASSERT_EQ(mounts.size(), 14u);
  struct Row {
    const char* path;
    int holder;  // 0: none
  } rows[] = {
      {"/", 1},
      {"/net", 12},
      {"/net/share/x", 11},
      {"/net/sharex", 12},
      {"/media/disk/x", 3},
      {"/media/disk", 3},
      {"/mnt/nas/x", 5},
      {"/mnt/usb/x", 6},
      {"/data/x", 8},
      {"/srv/x", 13},
      {"/srv/old/x", 13},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const Mount* holder = mount_holding(mounts, row.path);
    EXPECT_EQ(holder != nullptr ? holder->id : 0, row.holder);
  }
  struct Locality {
    const char* path;
    bool local;
  } localities[] = {
      {"/net/share/x", false}, {"/media/disk/x", false}, {"/mnt/nas/x", true},
      {"/data/x", true},       {"/srv/x", true},
  };
  for (const Locality& row : localities) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(on_local_file_system(mounts, row.path), row.local);
  }
}

TEST(mount_table, a_path_outside_every_mount_is_not_local) {
  MountTable mounts = parse_mount_info(mount_line(20, 1, "/data", "ext4"));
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

// Mounts made for the test, hidden and stacked as a user's may be, and a point that ends in a
// space: the mount the table says holds a path is the one the kernel reaches.
TEST(mount_table, the_mount_that_holds_a_path_is_the_one_the_kernel_reaches) {
  if (auto refused = test::private_mounts_refused()) {
    GTEST_SKIP() << *refused;
  }
  test::in_fresh_process([] {
    test::TempDir dir;
    fs::path root = fs::canonical(dir.path());
    test::PrivateMounts mounts;
    ASSERT_TRUE(mounts.entered()) << mounts.entered().error();
    auto mount = [&mounts](const fs::path& point) {
      fs::create_directories(point);
      Status made = mounts.tmpfs(point);
      ASSERT_TRUE(made) << made.error();
    };
    mount(root / "top" / "hidden");
    mount(root / "top");  // hides the mount below it
    mount(root / "stacked");
    mount(root / "stacked");
    mount(root / "stacked" / "below");
    mount(root / "stacked");
    mount(root / "ends ");
    for (const char* folder : {"top/hidden/x", "stacked/below/x", "ends /x", "beside/x"}) {
      fs::create_directories(root / folder);
    }
    MountTable table = this_process_mounts();
    for (const fs::path& path :
         {root / "top/hidden/x", root / "top/hidden", root / "top", root / "stacked/below/x",
          root / "stacked", root / "ends /x", root / "ends ", root / "beside/x", root}) {
      SCOPED_TRACE(path);
      std::optional<int> reached = test::kernel_mount_id(path);
      ASSERT_TRUE(reached.has_value());
      const Mount* holder = mount_holding(table, path);
      ASSERT_NE(holder, nullptr);
      EXPECT_EQ(holder->id, *reached);
    }
  });
}

}  // namespace
}  // namespace zc::platform
