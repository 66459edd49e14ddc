/*
 * Checks that reach_local_folder follows a path, link by link, to a real folder without ever
 * touching a network file system. The mount table is passed in and made up, while the folders and
 * links are real ones in a temporary folder. A replaced look step records each path examined, so
 * the tests check both the answer and which places were looked at on the way.
 */
#include "platform/local_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace zc::platform {
namespace {

namespace fs = std::filesystem;

using Reach = LocalFolder::Reach;

// Guards g_looked, so that a look may come from another thread than the test's own.
std::mutex g_looked_lock;
std::vector<fs::path> g_looked;

// Notes the path, then answers as lstat does, so a link is seen as a link. The lock is released
// before the system call.
int record_look(const char* path, struct stat* out) {
  {
    std::lock_guard lock(g_looked_lock);
    g_looked.emplace_back(path);
  }
  return ::lstat(path, out);
}

// Records the names looked at while it lives.
struct LookRecorder {
  // Installs the recording step and keeps the one it replaces, which the destructor puts back. All
  // recorders share one list, so only one should live at a time.
  LookStep before = set_look_step(&record_look);
  LookRecorder() { g_looked.clear(); }
  ~LookRecorder() { set_look_step(before); }
  LookRecorder(const LookRecorder&) = delete;
  LookRecorder& operator=(const LookRecorder&) = delete;
  std::vector<fs::path> looked() const {
    std::lock_guard lock(g_looked_lock);
    return g_looked;
  }
};

// Compares name by name, not by characters: /a/net holds /a/net and /a/net/x, but not /a/network.
// All of folder must be matched before path runs out.
bool lies_in(const fs::path& folder, const fs::path& path) {
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first ==
         folder.end();
}

// Folders, files and links below a local root; the table makes `network` an sshfs mount with a
// local one on it, and `shadow` one that hides a local mount made on its folder before it.
TEST(local_folder, a_folder_is_reached_only_through_local_file_systems) {
  test::TempDir dir;
  // The temporary folder may itself be reached through a link; without canonical, the mount points
  // and expected real paths might not match the resolved ones.
  fs::path places = fs::canonical(dir.path());
  fs::path network = places / "network";
  fs::path shadow = places / "shadow";
  // Only the table says that these are mounts. On disk they are plain folders where a look would
  // succeed, so the recorded paths are what gives a forbidden look away.
  MountTable mounts = {{1, 0, "/", "ext4"},
                       {2, 1, network, "fuse.sshfs"},
                       {3, 2, network / "local", "ext4"},
                       {4, 1, shadow / "disk", "ext4"},
                       {5, 1, shadow, "fuse.sshfs"}};
  fs::path folder = places / "folder";
  for (const fs::path& made : {folder / "inner", places / "sub", network / "videos",
                               network / "local" / "x", shadow / "disk" / "x"}) {
    fs::create_directories(made);
  }
  test::write_file((places / "file").string(), "a file");
  fs::create_directory_symlink(folder, places / "to_folder");
  // Resolved from the folder that holds the link, so sub has to exist for the step up to work.
  fs::create_directory_symlink("sub/../folder", places / "relative");
  fs::create_directory_symlink("../folder", places / "sub" / "up");
  fs::create_directory_symlink(network / "videos", places / "to_network");
  fs::create_directory_symlink(places / "to_network", places / "to_to_network");
  fs::create_directory_symlink("network/videos", places / "to_network_relatively");
  fs::create_directory_symlink(network, places / "to_point");
  fs::create_symlink(places / "file", places / "to_file");
  fs::create_symlink(places / "gone", places / "to_gone");
  // Points at itself, so following it never ends without a limit on links.
  fs::create_symlink(places / "loop", places / "loop");
  // chain_{n} leads to the folder through n links
  fs::create_directory_symlink(folder, places / "chain_1");
  // Goes one past the limit: chain_{kMaxFollowedLinks} must still reach the folder, and the next
  // one must fail.
  for (int links = 2; links <= kMaxFollowedLinks + 1; ++links) {
    fs::create_directory_symlink(places / ("chain_" + std::to_string(links - 1)),
                                 places / ("chain_" + std::to_string(links)));
  }
  std::string too_many = fs::path("chain_" + std::to_string(kMaxFollowedLinks + 1)).string();
  // The system's own text for too many links, so the expected error does not depend on its wording
  // here.
  std::string loop_error = std::make_error_code(std::errc::too_many_symbolic_link_levels).message();
  struct Row {
    const char* name;
    fs::path path;
    Reach reach;
    fs::path real;
    std::string error;
  } rows[] = {
      {"a folder", folder, Reach::folder, folder, ""},
      {"a link to a folder", places / "to_folder", Reach::folder, folder, ""},
      {"a relative link through a step up", places / "relative", Reach::folder, folder, ""},
      {"a relative link up", places / "sub" / "up", Reach::folder, folder, ""},
      {"a folder in a linked one", places / "to_folder" / "inner", Reach::folder, folder / "inner",
       ""},
      {"as many links as the kernel follows",
       places / ("chain_" + std::to_string(kMaxFollowedLinks)), Reach::folder, folder, ""},
      {"the root", "/", Reach::folder, "/", ""},
      {"a link into the network mount", places / "to_network", Reach::not_local, "", ""},
      {"a link to that link", places / "to_to_network", Reach::not_local, "", ""},
      {"a relative link into the mount", places / "to_network_relatively", Reach::not_local, "",
       ""},
      {"a link to the mount point", places / "to_point", Reach::not_local, "", ""},
      {"the mount point", network, Reach::not_local, "", ""},
      {"a folder on the mount", network / "videos", Reach::not_local, "", ""},
      {"a local mount on the network mount", network / "local" / "x", Reach::not_local, "", ""},
      {"a local mount hidden by a later network mount", shadow / "disk" / "x", Reach::not_local, "",
       ""},
      {"a file", places / "file", Reach::no_folder, "", ""},
      {"a link to a file", places / "to_file", Reach::no_folder, "", ""},
      {"missing", places / "gone", Reach::no_folder, "", ""},
      {"below a file", places / "file" / "below", Reach::no_folder, "", ""},
      {"a link to nothing", places / "to_gone", Reach::no_folder, "", ""},
      {"a loop of links", places / "loop", Reach::unknown, "", loop_error},
      {"more links than the kernel follows", places / too_many, Reach::unknown, "", loop_error},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LookRecorder recorder;
    LocalFolder reached = reach_local_folder(mounts, row.path);
    EXPECT_EQ(reached.reach, row.reach);
    // Filled in only when a folder was reached; the other rows expect it empty.
    EXPECT_EQ(reached.real, row.real);
    EXPECT_EQ(reached.error, row.error);
    std::vector<fs::path> looked = recorder.looked();
    // The root has no name below it to look at. Every other row must record something, or the loop
    // below would pass on an empty list without checking anything.
    if (row.path != "/") {
      EXPECT_FALSE(looked.empty()) << "the looks are not recorded";
    }
    for (const fs::path& path : looked) {
      // Not even the mount point itself may be looked at, since a call on a network mount whose
      // server is gone can block. This holds for the rows that are answered as local too.
      EXPECT_FALSE(lies_in(network, path) || lies_in(shadow, path)) << path;
    }
  }
}

// A machine whose root is an NFS share, with a local disk mounted on one of its folders: the
// way to that disk leads through the share.
TEST(local_folder, a_local_mount_on_a_network_root_is_not_reached_through_it) {
  test::TempDir dir;
  fs::path folder = fs::canonical(dir.path());
  // The first name below the root: for /tmp/abc, begin() is "/", the next part is "tmp", and disk
  // becomes /tmp. The test's folder thus lies on the ext4 mount, going by the table.
  fs::path disk = folder.root_path() / *std::next(folder.begin());
  MountTable mounts = {{1, 0, "/", "nfs4"}, {2, 1, disk, "ext4"}};
  for (const fs::path& path : {folder, disk, fs::path("/")}) {
    SCOPED_TRACE(path);
    LookRecorder recorder;
    EXPECT_EQ(reach_local_folder(mounts, path).reach, Reach::not_local);
    // With the root itself on the network, the very first look would already touch the share, so
    // the answer has to come from the table alone.
    EXPECT_EQ(recorder.looked(), std::vector<fs::path>{});
  }
}

}  // namespace
}  // namespace zc::platform
