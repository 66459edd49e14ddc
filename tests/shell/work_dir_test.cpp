#include "shell/work_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/staged_file.h"
#include "support/abandoned_staged.h"
#include "support/temp_dir.h"

namespace zc::shell {
namespace {

TEST(work_dir, HelperFolderAndPath) {
  struct Case {
    const char* work_dir;
    const char* previous;
    const char* folder;
    const char* path;
  };
  const Case cases[] = {
      {"/home/u/.local/share/app", "/usr/bin:/bin", "/home/u/.local/share/app/ffmpeg/bin",
       "/home/u/.local/share/app/ffmpeg/bin:/usr/bin:/bin"},
      {"/data/app//", "/bin", "/data/app/ffmpeg/bin", "/data/app/ffmpeg/bin:/bin"},
      {"C:\\data\\app\\", "", "C:\\data\\app/ffmpeg/bin", "C:\\data\\app/ffmpeg/bin"},
      {"///", "", "/ffmpeg/bin", "/ffmpeg/bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.work_dir);
    std::string folder = helper_bin_dir(c.work_dir);
    EXPECT_EQ(folder, c.folder);
    EXPECT_EQ(prefixed_path(folder, c.previous), c.path);
  }
}

TEST(work_dir, InitProcessEnvPublishesTheWorkFolder) {
  const char* saved = std::getenv("PATH");
  std::string old = saved ? saved : "";
  setenv("PATH", "/usr/bin", 1);
  init_process_env("/data/app/");
  EXPECT_STREQ(std::getenv("TAURI_APP_WORK_DIR"), "/data/app/");
  EXPECT_STREQ(std::getenv("PATH"), "/data/app/ffmpeg/bin:/usr/bin");
  unsetenv("PATH");
  init_process_env("/data/app");
  EXPECT_STREQ(std::getenv("PATH"), "/data/app/ffmpeg/bin");
  setenv("PATH", "/bad\xff/bin", 1);
  init_process_env("/data/app");
  EXPECT_STREQ(std::getenv("PATH"), "/data/app/ffmpeg/bin");
  setenv("PATH", old.c_str(), 1);
  unsetenv("TAURI_APP_WORK_DIR");
}

TEST(work_dir, CreatesTheFoldersInOrderUntilOneFails) {
  test::TempDir dir;
  std::string work = (dir.path() / "work").string();
  ASSERT_TRUE(create_work_folders(work));
  // A second start finds them, also when an earlier run left them open to others.
  std::filesystem::permissions(work, std::filesystem::perms::all);
  std::filesystem::permissions(work + "/SrcVideos", std::filesystem::perms::all);
  ASSERT_TRUE(create_work_folders(work));
  auto owner_only = [](const std::string& folder) {
    return std::filesystem::status(folder).permissions() == std::filesystem::perms::owner_all;
  };
  EXPECT_TRUE(owner_only(work));
  for (auto name : kWorkFolders) {
    EXPECT_TRUE(std::filesystem::is_directory(work + "/" + std::string(name))) << name;
    EXPECT_TRUE(owner_only(work + "/" + std::string(name))) << name;
  }

  std::string blocked = (dir.path() / "blocked").string();
  std::filesystem::create_directories(blocked);
  std::ofstream(blocked + "/tmp") << "in the way";
  auto made = create_work_folders(blocked);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find(blocked + "/tmp"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(blocked + "/bin"));
  EXPECT_TRUE(std::filesystem::is_directory(blocked + "/logs"));
  for (const char* later : {"SrcVideos", "OutputVideos", "data"}) {
    EXPECT_FALSE(std::filesystem::exists(blocked + "/" + later)) << later;
  }
}

// A folder in the place of a work folder may be a link to one of the user's: it keeps its mode.
TEST(work_dir, PermissionsAreNeverSetThroughALink) {
  namespace fs = std::filesystem;
  const auto open_folder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  struct Case {
    const char* linked;  // below the temporary folder, the link to "elsewhere"
    const char* made;    // a folder the start makes, which becomes the user's alone
  } cases[] = {
      {"work/OutputVideos", "work/SrcVideos"},
      {"work", "work/OutputVideos"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linked);
    test::TempDir dir;
    fs::create_directories(dir.path() / "elsewhere");
    fs::permissions(dir.path() / "elsewhere", open_folder);
    fs::create_directories((dir.path() / c.linked).parent_path());
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / c.linked);
    ASSERT_TRUE(create_work_folders((dir.path() / "work").string()));
    EXPECT_EQ(fs::status(dir.path() / "elsewhere").permissions(), open_folder);
    EXPECT_EQ(fs::status(dir.path() / c.made).permissions(), fs::perms::owner_all);
  }
}

// A start removes what writers that the end of an earlier run cut off left staged: page imports
// in SrcVideos and renders in OutputVideos. A file that a writer still holds (another
// program's, or one on a folder shared with another machine) stays, and so do finished files.
TEST(work_dir, StartRemovesWhatEarlierRunsLeftStaged) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  fs::path work = dir.path() / "work";
  ASSERT_TRUE(create_work_folders(work.string()));
  std::vector<fs::path> targets;
  for (std::string_view folder : {kSourceFolder, kOutputFolder}) {
    targets.push_back(work / folder / "clip_1.mp4");
  }
  auto left = test::abandoned_staged_files(targets);
  ASSERT_EQ(left.size(), targets.size());
  auto writing = platform::StagedFile::create(work / kOutputFolder / "clip_2.mp4");
  ASSERT_TRUE(writing.ok()) << writing.error();
  fs::path finished = work / kOutputFolder / "clip_0.mp4";
  std::ofstream(finished) << "finished";

  remove_abandoned_staged_files_in_work_folders(work.string());

  for (const fs::path& file : left) {
    EXPECT_FALSE(fs::exists(file)) << file;
  }
  EXPECT_TRUE(fs::exists(writing->path()));
  EXPECT_TRUE(fs::exists(finished));
}

}  // namespace
}  // namespace zc::shell
