#include "local/output_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "local/whole_file.h"
#include "platform/local_folder.h"
#include "platform/mount_table.h"
#include "support/abandoned_staged.h"
#include "support/eventually.h"
#include "support/fresh_process.h"
#include "support/held_fuse.h"
#include "support/private_mounts.h"
#include "support/temp_dir.h"
#include "support/test_log.h"
#include "support/zip_builder.h"

namespace zc {
namespace {

namespace fs = std::filesystem;

using Folders = std::vector<fs::path>;

struct WorkDir {
  test::TempDir tmp;
  fs::path path = tmp.path() / "work";
  fs::path places = fs::canonical(tmp.path()) / "places";
  WorkDir() {
    fs::create_directories(path / "data");
    fs::create_directories(places);
  }
  // A folder of `name` in `places`, made when missing.
  fs::path folder(const std::string& name) const {
    fs::create_directories(places / name);
    return places / name;
  }
  Folders folders(const std::vector<std::string>& names) const {
    Folders made;
    for (const std::string& name : names) {
      made.push_back(folder(name));
    }
    return made;
  }
  void record(const Folders& folders) const {
    for (const fs::path& folder : folders) {
      record_output_folder(path, folder);
    }
  }
  // A record as earlier versions or a hand may have left it, the folders as they are given.
  void write_record(const Folders& folders) const {
    std::string list;
    for (const fs::path& folder : folders) {
      list += (list.empty() ? "\"" : ",\"") + folder.string() + "\"";
    }
    test::write_file(output_folders_path(path).string(), "[" + list + "]");
  }
};

// `count` folder names: "f0", "f1" and so on.
std::vector<std::string> numbered_names(std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back(fmt::format("f{}", i));
  }
  return names;
}

TEST(output_folders, the_record_holds_the_latest_distinct_folders_the_latest_first) {
  std::vector<std::string> many = numbered_names(kMaxOutputFolders + 2);
  struct Row {
    const char* name;
    std::vector<std::string> used;
    std::vector<std::string> recorded;
  } rows[] = {
      {"none", {}, {}},
      {"one", {"a"}, {"a"}},
      {"one twice", {"a", "a"}, {"a"}},
      {"one again after another", {"a", "b", "a"}, {"a", "b"}},
      {"two", {"a", "b", "b"}, {"b", "a"}},
      {"more than are kept", many, {many.rbegin(), many.rbegin() + kMaxOutputFolders}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WorkDir work;
    work.record(work.folders(row.used));
    EXPECT_EQ(recorded_output_folders(work.path), work.folders(row.recorded));
  }
}

// The record names a folder by its real path, so that the mount table tells the file system
// that holds it; one the render cannot reach is not recorded.
TEST(output_folders, a_folder_is_recorded_by_its_real_path) {
  test::test_log_file();
  WorkDir work;
  fs::path target = work.folder("target");
  fs::path linked = work.places / "linked";
  fs::create_directory_symlink(target, linked);
  fs::path below = work.folder("below");
  struct Row {
    const char* name;
    fs::path given;
    Folders recorded;
  } rows[] = {
      {"a folder", target, {target}},
      {"through a link", linked, {target}},
      {"through a link and a step up", linked / ".." / "below", {below}},
      {"with a trailing separator", target.string() + "/", {target}},
      {"missing", work.places / "gone", {}},
      {"below a file", work.places / "file" / "below", {}},
  };
  test::write_file((work.places / "file").string(), "a file");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(output_folders_path(work.path));
    work.record({row.given});
    EXPECT_EQ(recorded_output_folders(work.path), row.recorded);
  }
}

// Jobs that run at once record their folders each in full: none is lost to another's write.
TEST(output_folders, folders_recorded_at_once_are_all_kept) {
  WorkDir work;
  Folders folders = work.folders(numbered_names(8));
  fs::path shared = work.folder("shared");
  std::vector<std::thread> jobs;
  for (const fs::path& folder : folders) {
    jobs.emplace_back([&work, folder, shared] {
      for (int round = 0; round < 20; ++round) {
        work.record({folder, shared});
      }
    });
  }
  for (std::thread& job : jobs) {
    job.join();
  }
  Folders recorded = recorded_output_folders(work.path);
  std::sort(recorded.begin(), recorded.end());
  folders.push_back(shared);
  EXPECT_EQ(recorded, folders);
}

// A record that a hand edit, a crash or a full disk spoiled counts as empty, and the next
// render's folder replaces it.
TEST(output_folders, a_damaged_record_is_ignored) {
  test::test_log_file();
  struct Row {
    const char* name;
    std::string content;
  } rows[] = {
      {"empty", ""},
      {"cut off", R"(["/a", "/b)"},
      {"not an array", R"({"/a": "/b"})"},
      {"an entry that is no text", R"(["/a", 3])"},
      {"trailing characters", R"(["/a"] x)"},
      {"larger than a local file may be", R"(["/a"])" + std::string(kMaxLocalFileBytes, ' ')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WorkDir work;
    test::write_file(output_folders_path(work.path).string(), row.content);
    EXPECT_EQ(recorded_output_folders(work.path), Folders{});
    work.record({work.folder("c")});
    EXPECT_EQ(recorded_output_folders(work.path), Folders{work.folder("c")});
  }
}

// The record names the user's folders: it is the user's alone whatever the umask.
TEST(output_folders, the_record_is_the_users_alone) {
  for (mode_t mask : {0000, 0022, 0277}) {
    SCOPED_TRACE(fmt::format("umask {:04o}", mask));
    WorkDir work;
    mode_t before = ::umask(mask);
    work.record(work.folders({"a", "b"}));
    ::umask(before);
    struct stat info {};
    ASSERT_EQ(::stat(output_folders_path(work.path).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600);
    EXPECT_EQ(recorded_output_folders(work.path), work.folders({"b", "a"}));
  }
}

// The sweeps of a start, run to their ends.
void sweep_at_start(const fs::path& work_dir, const platform::MountTable& mounts) {
  boost::asio::thread_pool pool(2);
  post_output_folder_sweeps(work_dir, mounts, pool);
  pool.join();
}

// The mount table of a machine whose root is local and on which `network` is an sshfs mount.
platform::MountTable mounts_with_network_folder(const fs::path& network) {
  return {{1, 0, "/", "ext4"}, {2, 1, network, "fuse.sshfs"}};
}

// A start sweeps each recorded folder that is one, also through a link as a render wrote
// through it before folders were recorded by their real paths, and takes the folders swept and
// those gone off the record; a folder whose state the system does not tell stays on it for the
// next start.
TEST(output_folders, a_start_sweeps_the_recorded_folders_and_keeps_the_unanswered) {
  test::test_log_file();
  test::LogCapture log;
  WorkDir work;
  fs::path swept = work.folder("swept");
  fs::path target = work.folder("target");
  fs::path linked = work.places / "linked";
  fs::path loop = work.places / "loop";
  fs::create_directory_symlink(target, linked);
  fs::create_symlink(loop, loop);  // every look at it answers ELOOP
  test::write_file((work.places / "file").string(), "a file");
  auto left = test::abandoned_staged_files({swept / "clip_1.mp4", linked / "clip_1.mp4"});
  ASSERT_EQ(left.size(), 2u);
  test::write_file((swept / "clip_2.mp4").string(), "finished");
  Folders recorded = {loop,
                      linked,
                      swept,
                      work.places / "file",
                      work.places / "gone",
                      work.places / "file" / "below"};
  work.write_record(recorded);

  sweep_at_start(work.path, mounts_with_network_folder("/net"));

  EXPECT_EQ(test::folder_names(swept), std::vector<std::string>{"clip_2.mp4"});
  EXPECT_EQ(test::folder_names(target), std::vector<std::string>{});
  EXPECT_EQ(recorded_output_folders(work.path), Folders{loop});
  EXPECT_NE(test::log_line_with(log.text(), loop.string()).find("] WARN ["), std::string::npos)
      << log.text();
}

// A recorded folder on a network or FUSE mount is left to the renders into it: the start does
// not look at it, which may wait on its server without bound, nor removes what another
// computer is writing there, and keeps it on the record. So is a recorded local link into such
// a folder, as a render wrote through it before folders were recorded by their real paths, or a
// folder replaced by such a link since: it is not followed.
TEST(output_folders, a_start_leaves_the_folders_on_network_mounts_alone) {
  test::test_log_file();
  WorkDir work;
  fs::path network = work.folder("network");
  fs::path remote = work.folder("network/videos");
  fs::path local = work.folder("local");
  fs::path linked = work.places / "linked";
  fs::path linked_twice = work.places / "linked_twice";
  fs::create_directory_symlink(remote, linked);
  fs::create_directory_symlink(linked, linked_twice);
  auto left = test::abandoned_staged_files({remote / "clip_1.mp4", local / "clip_1.mp4"});
  ASSERT_EQ(left.size(), 2u);
  work.record({local, remote});
  Folders recorded = recorded_output_folders(work.path);
  recorded.insert(recorded.begin(), {linked, linked_twice});
  work.write_record(recorded);

  sweep_at_start(work.path, mounts_with_network_folder(network));

  EXPECT_EQ(test::folder_names(local), std::vector<std::string>{});
  EXPECT_EQ(test::folder_names(remote), std::vector<std::string>{left[0].filename().string()});
  EXPECT_EQ(recorded_output_folders(work.path), (Folders{linked, linked_twice, remote}));
}

// A real FUSE mount whose requests wait, as those of a network folder whose server stopped
// answering, by the table of this process: the start follows no recorded link into it, and
// sweeps the folder beside it.
TEST(output_folders, a_start_follows_no_recorded_link_into_a_fuse_mount_that_does_not_answer) {
  test::test_log_file();
  WorkDir work;
  fs::path backing = work.folder("backing/videos").parent_path();
  auto fuse = test::HeldFuse::mount(backing);
  if (!fuse) {
    GTEST_SKIP() << fuse.error();
  }
  fs::path local = work.folder("local");
  fs::path linked = work.places / "linked";
  fs::create_directory_symlink(fuse->path() / "videos", linked);
  auto left = test::abandoned_staged_files({local / "clip_1.mp4"});
  ASSERT_EQ(left.size(), 1u);
  work.write_record({linked, local});
  fuse->hold();

  boost::asio::thread_pool pool(2);
  post_output_folder_sweeps(work.path, platform::this_process_mounts(), pool);
  EXPECT_TRUE(test::eventually([&] { return test::folder_names(local).empty(); }));
  // A sweep that looked at the mount goes on now, and takes the link off the record.
  fuse->release();
  pool.join();

  EXPECT_EQ(fuse->held(), std::vector<std::string>{});
  EXPECT_EQ(recorded_output_folders(work.path), Folders{linked});
}

// A record that is not an absolute normal path may name a folder other than the one it was
// written for, or none: it is dropped from the record, with a warning, and nothing is swept by it.
TEST(output_folders, a_start_drops_the_records_that_are_not_absolute_normal_paths) {
  test::test_log_file();
  test::LogCapture log;
  WorkDir work;
  fs::path folder = work.folder("folder");
  work.folder("other");
  auto left = test::abandoned_staged_files({folder / "clip_1.mp4"});
  ASSERT_EQ(left.size(), 1u);
  test::ScopedWorkingDir in_places(work.places);
  Folders recorded = {"folder",
                      "./folder",
                      work.places / "other" / ".." / "folder",
                      work.places / "." / "folder",
                      work.places.string() + "//folder",
                      work.places.string() + "/folder/",
                      ""};
  work.write_record(recorded);

  sweep_at_start(work.path, mounts_with_network_folder("/net"));

  EXPECT_EQ(test::folder_names(folder), std::vector<std::string>{left[0].filename().string()});
  EXPECT_EQ(recorded_output_folders(work.path), Folders{});
  for (const fs::path& record : recorded) {
    SCOPED_TRACE(record);
    EXPECT_NE(test::log_line_with(log.text(), "\"" + record.string() + "\"").find("] WARN ["),
              std::string::npos)
        << log.text();
  }
}

// A folder on a read-only mount keeps its staged outputs, and so its place on the record; the
// folder beside it is swept.
TEST(output_folders, a_folder_whose_staged_outputs_stay_stays_on_the_record) {
  if (auto refused = test::private_mounts_refused()) {
    GTEST_SKIP() << *refused;
  }
  test::in_fresh_process([] {
    test::test_log_file();
    WorkDir work;
    fs::path read_only = work.folder("read_only");
    fs::path writable = work.folder("writable");
    auto left = test::abandoned_staged_files({read_only / "clip_1.mp4", writable / "clip_1.mp4"});
    ASSERT_EQ(left.size(), 2u);
    work.write_record({read_only, writable});
    test::PrivateMounts mounts;
    ASSERT_TRUE(mounts.entered()) << mounts.entered().error();
    Status bound = mounts.read_only_bind(read_only);
    ASSERT_TRUE(bound) << bound.error();

    sweep_at_start(work.path, platform::this_process_mounts());

    EXPECT_EQ(test::folder_names(read_only), std::vector<std::string>{left[0].filename().string()});
    EXPECT_EQ(test::folder_names(writable), std::vector<std::string>{});
    EXPECT_EQ(recorded_output_folders(work.path), Folders{read_only});
  });
}

// The look at one recorded folder waits, as a slow disk's may; while it waits, the folders
// after it are swept.
struct HeldLook {
  static inline std::mutex lock;
  static inline std::condition_variable released_now;
  static inline fs::path held;
  static inline bool released = false;
  static inline bool waiting = false;

  static int look(const char* path, struct stat* out) {
    std::unique_lock guard(lock);
    if (path == held) {
      waiting = true;
      released_now.wait(guard, [] { return released; });
    }
    guard.unlock();
    return ::lstat(path, out);
  }
};

TEST(output_folders, a_folder_that_does_not_answer_holds_back_no_other) {
  test::test_log_file();
  WorkDir work;
  fs::path slow = work.folder("slow");
  fs::path other = work.folder("other");
  auto left = test::abandoned_staged_files({other / "clip_1.mp4"});
  ASSERT_EQ(left.size(), 1u);
  work.write_record({slow, other});
  {
    std::lock_guard guard(HeldLook::lock);
    HeldLook::held = slow;
  }
  platform::LookStep before = platform::set_look_step(&HeldLook::look);
  boost::asio::thread_pool pool(2);
  post_output_folder_sweeps(work.path, mounts_with_network_folder("/net"), pool);

  EXPECT_TRUE(test::eventually([&] { return test::folder_names(other).empty(); }));
  EXPECT_TRUE(test::eventually([] {
    std::lock_guard guard(HeldLook::lock);
    return HeldLook::waiting;
  }));
  EXPECT_EQ(recorded_output_folders(work.path), Folders{slow});
  {
    std::lock_guard guard(HeldLook::lock);
    HeldLook::released = true;
  }
  HeldLook::released_now.notify_all();
  pool.join();
  platform::set_look_step(before);
  EXPECT_EQ(recorded_output_folders(work.path), Folders{});
}

}  // namespace
}  // namespace zc
