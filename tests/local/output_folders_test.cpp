#include "local/output_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "local/whole_file.h"
#include "support/abandoned_staged.h"
#include "support/temp_dir.h"
#include "support/test_log.h"
#include "support/zip_builder.h"

namespace zc {
namespace {

namespace fs = std::filesystem;

using Folders = std::vector<fs::path>;

struct WorkDir {
  test::TempDir tmp;
  fs::path path = tmp.path();
  WorkDir() { fs::create_directories(path / "data"); }
  void record(const Folders& folders) const {
    for (const fs::path& folder : folders) {
      record_output_folder(path, folder);
    }
  }
};

// `count` folders: "/f0", "/f1" and so on.
Folders numbered_folders(std::size_t count) {
  Folders folders;
  for (std::size_t i = 0; i < count; ++i) {
    folders.push_back(fmt::format("/f{}", i));
  }
  return folders;
}

TEST(output_folders, the_record_holds_the_latest_distinct_folders_the_latest_first) {
  Folders many = numbered_folders(kMaxOutputFolders + 2);
  struct Row {
    const char* name;
    Folders used;
    Folders recorded;
  } rows[] = {
      {"none", {}, {}},
      {"one", {"/a"}, {"/a"}},
      {"one twice", {"/a", "/a"}, {"/a"}},
      {"one again after another", {"/a", "/b", "/a"}, {"/a", "/b"}},
      {"two", {"/a", "/b", "/b"}, {"/b", "/a"}},
      {"more than are kept", many, Folders(many.rbegin(), many.rbegin() + kMaxOutputFolders)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WorkDir work;
    work.record(row.used);
    EXPECT_EQ(recorded_output_folders(work.path), row.recorded);
  }
}

// Jobs that run at once record their folders each in full: none is lost to another's write.
TEST(output_folders, folders_recorded_at_once_are_all_kept) {
  WorkDir work;
  Folders folders = numbered_folders(8);
  std::vector<std::thread> jobs;
  for (const fs::path& folder : folders) {
    jobs.emplace_back([&work, folder] {
      for (int round = 0; round < 20; ++round) {
        work.record({folder, "/shared"});
      }
    });
  }
  for (std::thread& job : jobs) {
    job.join();
  }
  Folders recorded = recorded_output_folders(work.path);
  std::sort(recorded.begin(), recorded.end());
  folders.push_back("/shared");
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
    work.record({"/c"});
    EXPECT_EQ(recorded_output_folders(work.path), Folders{"/c"});
  }
}

// The record names the user's folders: it is the user's alone whatever the umask.
TEST(output_folders, the_record_is_the_users_alone) {
  for (mode_t mask : {0000, 0022, 0277}) {
    SCOPED_TRACE(fmt::format("umask {:04o}", mask));
    WorkDir work;
    mode_t before = ::umask(mask);
    work.record({"/a", "/b"});
    ::umask(before);
    struct stat info {};
    ASSERT_EQ(::stat(output_folders_path(work.path).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600);
    EXPECT_EQ(recorded_output_folders(work.path), (Folders{"/b", "/a"}));
  }
}

// A start sweeps each recorded folder that is one, also through a link as a render writes
// through it, and takes the folders swept and those gone off the record; a folder whose state
// the system does not tell stays on it for the next start, and the folders after it are swept.
TEST(output_folders, a_start_sweeps_the_recorded_folders_and_keeps_the_unanswered) {
  test::test_log_file();
  test::LogCapture log;
  WorkDir work;
  fs::path places = work.tmp.path() / "places";
  fs::path swept = places / "swept";
  fs::path linked = places / "linked";
  fs::path loop = places / "loop";
  fs::create_directories(swept);
  fs::create_directories(places / "target");
  fs::create_directory_symlink(places / "target", linked);
  fs::create_symlink(loop, loop);  // every look at it answers ELOOP
  test::write_file((places / "file").string(), "a file");
  auto left = test::abandoned_staged_files({swept / "clip_1.mp4", linked / "clip_1.mp4"});
  ASSERT_EQ(left.size(), 2u);
  test::write_file((swept / "clip_2.mp4").string(), "finished");
  // The oldest is recorded first and swept last.
  work.record({places / "file" / "below", places / "gone", places / "file", swept, linked, loop});

  remove_abandoned_staged_outputs(work.path);

  EXPECT_EQ(test::folder_names(swept), std::vector<std::string>{"clip_2.mp4"});
  EXPECT_EQ(test::folder_names(places / "target"), std::vector<std::string>{});
  EXPECT_EQ(recorded_output_folders(work.path), Folders{loop});
  EXPECT_NE(test::log_line_with(log.text(), loop.string()).find("] WARN ["), std::string::npos)
      << log.text();
}

}  // namespace
}  // namespace zc
