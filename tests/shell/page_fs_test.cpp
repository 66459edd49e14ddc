#include "shell/page_fs.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/folder_call.h"
#include "platform/folder_listing.h"
#include "support/planted_links.h"
#include "support/temp_dir.h"

namespace zc::shell {
namespace {

namespace fs = std::filesystem;

TEST(page_fs, RelativePathsAreBelowTheAppDataFolder) {
  EXPECT_EQ(resolve_page_path("tmp/a.mp4", "/data/app"), fs::path("/data/app/tmp/a.mp4"));
  EXPECT_EQ(resolve_page_path("/media/a.mp4", "/data/app"), fs::path("/media/a.mp4"));
  EXPECT_EQ(resolve_page_path("", "/data/app"), fs::path("/data/app/"));
}

// A file, and a link to one, also tell the file's size and modification time.
TEST(page_fs, ReadsFolderEntriesWithTheirKinds) {
  FolderSteps steps;
  test::TempDir dir;
  std::ofstream(dir.path() / "b.mp4") << "xyz";
  const std::chrono::sys_time<std::chrono::milliseconds> modified =
      std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + std::chrono::milliseconds{250};
  fs::last_write_time(dir.path() / "b.mp4", fs::file_time_type::clock::from_sys(modified));
  fs::create_directory(dir.path() / "a folder");
  fs::create_symlink(dir.path() / "b.mp4", dir.path() / "c link");
  fs::create_symlink(dir.path() / "missing", dir.path() / "d dangling link");
  auto entries = read_dir_entries(dir.path(), steps);
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(*entries, json::parse(R"([
    {"name":"a folder","isDirectory":true,"isFile":false,"isSymlink":false},
    {"name":"b.mp4","isDirectory":false,"isFile":true,"isSymlink":false,
     "size":3,"modified":1709251200250},
    {"name":"c link","isDirectory":false,"isFile":false,"isSymlink":true,
     "size":3,"modified":1709251200250},
    {"name":"d dangling link","isDirectory":false,"isFile":false,"isSymlink":true}])"));
  auto missing = read_dir_entries(dir.path() / "missing", steps);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("failed to read directory"), std::string::npos);
}

std::atomic<int> status_calls{0};

int counted_fstatat(int dir_fd, const char* name, struct stat* out, int flags) {
  ++status_calls;
  return ::fstatat(dir_fd, name, out, flags);
}

// Each entry's status is read once at most, through a link: on a network folder each read is a
// trip to the server, and a folder needs none.
TEST(page_fs, ReadsEachEntrysStatusOnceAtMost) {
  FolderSteps steps;
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;
    int calls;
  } rows[] = {
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }, 0},
      {"a file", [](const fs::path& at) { std::ofstream(at) << "x"; }, 1},
      {"a link to a file",
       [](const fs::path& at) {
         std::ofstream(at.parent_path() / "target") << "x";
         fs::create_symlink(at.parent_path() / "target", at);
       },
       2},  // with its target
      {"a link to a folder",
       [](const fs::path& at) {
         fs::create_directory(at.parent_path() / "target");
         fs::create_symlink(at.parent_path() / "target", at);
       },
       1},  // the folder needs none
      {"a dangling link", [](const fs::path& at) { fs::create_symlink("missing", at); }, 1},
      {"a pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, 0},
      {"many files",
       [](const fs::path& at) {
         fs::create_directory(at);
         for (int i = 0; i < 100; ++i) {
           std::ofstream(at.parent_path() / ("f" + std::to_string(i))) << "x";
         }
       },
       100},  // and the folder none
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    row.make(dir.path() / "entry");
    status_calls = 0;
    platform::StatStep before = platform::set_stat_step(&counted_fstatat);
    auto entries = read_dir_entries(dir.path(), steps);
    platform::set_stat_step(before);
    ASSERT_TRUE(entries) << entries.error();
    EXPECT_EQ(status_calls.load(), row.calls);
  }
}

TEST(page_fs, CopiesReplacingTheTarget) {
  FolderSteps steps;
  test::TempDir dir;
  std::ofstream(dir.path() / "from") << "new";
  std::ofstream(dir.path() / "to") << "old and longer";
  ASSERT_TRUE(copy_regular_file(dir.path() / "from", dir.path() / "to", steps));
  std::ifstream in(dir.path() / "to");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  EXPECT_FALSE(copy_regular_file(dir.path() / "missing", dir.path() / "x", steps));
  EXPECT_FALSE(copy_regular_file(dir.path(), dir.path() / "x", steps));
  EXPECT_FALSE(copy_regular_file(dir.path() / "from", dir.path() / "no" / "x", steps));
}

// A link at the target is replaced, not written through; a file copied onto itself stays.
TEST(page_fs, ALinkAtTheTargetIsLeftAlone) {
  FolderSteps steps;
  test::TempDir dir;
  std::ofstream(dir.path() / "from") << "copied";
  auto to = dir.path() / "videos" / "a.mp4";
  test::expect_links_left_alone(to, [&] {
    ASSERT_TRUE(copy_regular_file(dir.path() / "from", to, steps));
    std::ifstream in(to);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "copied");
  });
  for (const fs::path& same : {dir.path() / "from", dir.path() / "." / "from"}) {
    EXPECT_FALSE(copy_regular_file(dir.path() / "from", same, steps));
    std::ifstream in(dir.path() / "from");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "copied");
  }
}

// A copy that fails part way (here at the file size the process may write) leaves the target
// as it was and nothing beside it.
TEST(page_fs, ACopyCutShortLeavesTheTargetAsItWas) {
  FolderSteps steps;
  test::TempDir dir;
  std::ofstream(dir.path() / "from") << std::string(1 << 16, 'n');
  std::ofstream(dir.path() / "to") << "old";
  auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit small = previous;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Status copied = copy_regular_file(dir.path() / "from", dir.path() / "to", steps);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &previous), 0);
  std::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().find("failed to copy file to"), std::string::npos) << copied.error();
  std::ifstream in(dir.path() / "to");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
  EXPECT_EQ(test::folder_names(dir.path()), (std::vector<std::string>{"from", "to"}));
}

TEST(page_fs, RemovesAndMakesFolders) {
  test::TempDir dir;
  fs::path tree = dir.path() / "a" / "b";
  struct Case {
    const char* what;
    std::function<Status()> run;
    bool ok;
  };
  const Case cases[] = {
      {"mkdir without parents", [&] { return make_dir(tree, false); }, false},
      {"mkdir with parents", [&] { return make_dir(tree, true); }, true},
      {"mkdir existing, recursive", [&] { return make_dir(tree, true); }, true},
      {"mkdir existing", [&] { return make_dir(tree, false); }, false},
      {"remove non-empty", [&] { return remove_path(dir.path() / "a", false); }, false},
      {"remove recursive", [&] { return remove_path(dir.path() / "a", true); }, true},
      {"remove missing", [&] { return remove_path(dir.path() / "a", true); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run().ok(), c.ok);
  }
  EXPECT_FALSE(path_exists(dir.path() / "a"));
  EXPECT_TRUE(path_exists(dir.path()));
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_FALSE(make_dir(dir.path() / "file", true));
  EXPECT_TRUE(remove_path(dir.path() / "file", false));
  EXPECT_FALSE(path_exists(dir.path() / "file"));
}

// A recursive remove of a link, written with a trailing separator or not, removes the link and
// leaves the folder it points to whole.
TEST(page_fs, ARecursiveRemoveNeverFollowsALink) {
  for (const char* written : {"link", "link/", "link//", "link/."}) {
    SCOPED_TRACE(written);
    test::TempDir dir;
    fs::create_directories(dir.path() / "kept" / "inner");
    std::ofstream(dir.path() / "kept" / "a.mp4") << "x";
    fs::create_directory_symlink(dir.path() / "kept", dir.path() / "link");
    Status removed = remove_path(dir.path() / written, true);
    EXPECT_TRUE(removed) << removed.error();
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "link")));
    EXPECT_EQ(test::folder_names(dir.path() / "kept"),
              (std::vector<std::string>{"a.mp4", "inner"}));
  }
}

// A file whose size the system gives as 0 is read to its end.
TEST(page_fs, ACopyReadsItsSourceToTheEnd) {
  FolderSteps steps;
  test::TempDir dir;
  std::ifstream status("/proc/self/status");
  ASSERT_TRUE(status);
  ASSERT_EQ(fs::file_size("/proc/self/status"), 0U);
  ASSERT_TRUE(copy_regular_file("/proc/self/status", dir.path() / "status", steps));
  std::ifstream in(dir.path() / "status");
  std::string copied(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(copied.find("Name:"), std::string::npos) << copied;
  EXPECT_NE(copied.find("Pid:"), std::string::npos) << copied;
}

// A name that is not UTF-8 cannot come back from the page unchanged: it is left out.
TEST(page_fs, NamesThatAreNotUtf8AreLeftOut) {
  FolderSteps steps;
  test::TempDir dir;
  std::ofstream(dir.path() / "bad\xff.mp4") << "x";
  std::ofstream(dir.path() / "good \xc3\xa9.mp4") << "x";
  auto entries = read_dir_entries(dir.path(), steps);
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0]["name"], "good \xc3\xa9.mp4");
}

}  // namespace
}  // namespace zc::shell
