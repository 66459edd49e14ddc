#include "platform/staged_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/utf8_text.h"
#include "support/abandoned_staged.h"
#include "support/helper_programs.h"
#include "support/temp_dir.h"

namespace zc {
namespace {

// Placed as a new target, a staged file takes only a free name: where a file is there, it stays
// as it was, and the staged file goes with its writer.
TEST(staged_file, a_new_target_never_takes_the_place_of_a_file) {
  test::TempDir dir;
  auto taken = dir.path() / "taken.mp4";
  auto free = dir.path() / "free.mp4";
  std::ofstream(taken) << "earlier";
  {
    auto late = platform::StagedFile::create(taken);
    auto first = platform::StagedFile::create(free);
    ASSERT_TRUE(late.ok() && first.ok());
    EXPECT_EQ(late->write("late"), 0);
    EXPECT_EQ(first->write("first"), 0);
    EXPECT_EQ(late->place_as_new_target(), EEXIST);
    EXPECT_EQ(first->place_as_new_target(), 0);
  }
  EXPECT_EQ(test::read_file_text(taken), "earlier");
  EXPECT_EQ(test::read_file_text(free), "first");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

// Two writers of one target at once each get a file of their own beside it; the one that
// finishes last takes the target's place, and a dropped one leaves nothing behind.
TEST(staged_file, writers_of_one_target_do_not_share_a_file) {
  test::TempDir dir;
  auto target = dir.path() / "out.zip";
  std::ofstream(target) << "earlier";
  auto first = platform::StagedFile::create(target);
  auto second = platform::StagedFile::create(target);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->path(), second->path());
  EXPECT_EQ(first->path().parent_path(), dir.path());
  EXPECT_TRUE(first->path().filename().string().starts_with(".out.zip."));
  EXPECT_EQ(first->write("first"), 0);
  EXPECT_EQ(second->write("second"), 0);
  EXPECT_EQ(test::read_file_text(target), "earlier");

  EXPECT_EQ(second->sync(), 0);
  EXPECT_EQ(second->replace_target(), 0);
  auto dropped = first->path();
  { auto gone = std::move(first).value(); }
  EXPECT_FALSE(std::filesystem::exists(dropped));
  EXPECT_EQ(test::read_file_text(target), "second");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  auto missing = platform::StagedFile::create(dir.path() / "no" / "out.zip");
  EXPECT_EQ(missing.error(), "No such file or directory");
}

int lock_unavailable(int, int) {
  errno = ENOLCK;
  return -1;
}
int lock_unsupported(int, int) {
  errno = EOPNOTSUPP;
  return -1;
}

// On a file system that gives no locks (a network share without its lock service) a staged
// file is made all the same, and only one; the sweep, which gets no lock there either, leaves it
// alone, and it takes the target's place or goes as anywhere else.
TEST(staged_file, a_file_system_without_locks_still_gets_staged_files) {
  struct Row {
    std::string name;
    platform::LockStep lock;
  } rows[] = {{"no lock available", lock_unavailable}, {"locks not supported", lock_unsupported}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    auto target = dir.path() / "out.mp4";
    std::ofstream(target) << "earlier";
    platform::LockStep before = platform::set_lock_step(row.lock);
    auto placed = platform::StagedFile::create(target);
    auto dropped = platform::StagedFile::create(target);
    std::vector<std::string> while_written = test::folder_names(dir.path());
    platform::remove_abandoned_staged_files_in(dir.path());
    platform::remove_abandoned_staged_files(target);
    std::vector<std::string> after_sweeps = test::folder_names(dir.path());
    platform::set_lock_step(before);
    ASSERT_TRUE(placed.ok()) << placed.error();
    ASSERT_TRUE(dropped.ok()) << dropped.error();
    EXPECT_EQ(while_written.size(), 3u);
    EXPECT_EQ(after_sweeps, while_written);
    EXPECT_EQ(placed->write("rendered"), 0);
    EXPECT_EQ(placed->replace_target(), 0);
    { auto gone = std::move(dropped).value(); }
    EXPECT_EQ(test::folder_names(dir.path()), std::vector<std::string>{"out.mp4"});
    EXPECT_EQ(test::read_file_text(target), "rendered");
  }
}

// Left-over staged files of a target go when the next one for it is made, or when they are
// swept at start; one still being written, and those of other targets, stay.
TEST(staged_file, abandoned_staged_files_of_a_target_are_removed) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& target)> next;
  } cases[] = {
      {"next staged file",
       [](const std::filesystem::path& target) {
         auto next = platform::StagedFile::create(target);
         ASSERT_TRUE(next.ok()) << next.error();
         EXPECT_EQ(next->sync(), 0);
         EXPECT_EQ(next->replace_target(), 0);
       }},
      {"sweep",
       [](const std::filesystem::path& target) {
         platform::remove_abandoned_staged_files(target);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto target = dir.path() / "out.zip";
    auto other = dir.path() / "other.zip";
    auto left = test::abandoned_staged_files({target, target, other});
    ASSERT_EQ(left.size(), 3u);
    for (const auto& file : left) {
      ASSERT_TRUE(std::filesystem::exists(file)) << file;
    }
    auto writing = platform::StagedFile::create(target);
    ASSERT_TRUE(writing.ok());

    c.next(target);

    EXPECT_FALSE(std::filesystem::exists(left[0]));
    EXPECT_FALSE(std::filesystem::exists(left[1]));
    EXPECT_TRUE(std::filesystem::exists(left[2]));
    EXPECT_TRUE(std::filesystem::exists(writing->path()));
    EXPECT_EQ(writing->write("still mine"), 0);
    EXPECT_EQ(writing->sync(), 0);
    EXPECT_EQ(writing->replace_target(), 0);
    EXPECT_EQ(test::read_file_text(target), "still mine");
  }
}

// A sweep of a folder removes the abandoned staged files of every target, whatever its name
// and extension; a staged file still being written, and names that only look staged, stay.
TEST(staged_file, a_folder_sweep_removes_the_abandoned_staged_files_of_every_target) {
  test::TempDir dir;
  std::vector<std::filesystem::path> targets;
  for (const std::string& name :
       {std::string("out.zip"), std::string("x.part"), std::string("a.partial"),
        std::string("no extension"), std::string(250, 'n') + ".mp4",
        std::string("clip.longer_than_sixteen"), std::string("\u00e9t\u00e9.mov")}) {
    targets.push_back(dir.path() / name);
  }
  auto left = test::abandoned_staged_files(targets);
  ASSERT_EQ(left.size(), targets.size());
  auto writing = platform::StagedFile::create(dir.path() / "out.zip");
  ASSERT_TRUE(writing.ok()) << writing.error();
  const std::vector<std::string> lookalikes = {
      ".out.zip.part.zip", ".out.zip.0123456789abcdeg.part", "out.zip.0123456789abcdef.part",
      "..0123456789abcdef.part"};
  for (const auto& name : lookalikes) {
    std::ofstream(dir.path() / name) << "kept";
  }

  platform::remove_abandoned_staged_files_in(dir.path());

  for (const auto& file : left) {
    EXPECT_FALSE(std::filesystem::exists(file)) << file;
  }
  std::vector<std::string> kept = lookalikes;
  kept.push_back(writing->path().filename().string());
  std::ranges::sort(kept);
  EXPECT_EQ(test::folder_names(dir.path()), kept);
}

// The staged name stays within the system's limit for every target name it allows, and
// begins with as much of the target's name as fits, cut between characters.
TEST(staged_file, a_staged_name_fits_beside_any_target_name) {
  std::string accented;
  for (int i = 0; i < 127; ++i) {
    accented += "\u00e9";
  }
  // 3-byte characters, whose cut falls inside a character unless it moves back.
  std::string euros;
  for (int i = 0; i < 85; ++i) {
    euros += "\u20ac";
  }
  const std::string names[] = {
      "a",   std::string(232, 'n'), std::string(250, 'n'), std::string(255, 'n'), accented,
      euros, "ab" + euros.substr(3)};
  for (const auto& name : names) {
    SCOPED_TRACE(name.size());
    test::TempDir dir;
    auto first = platform::StagedFile::create(dir.path() / name);
    auto second = platform::StagedFile::create(dir.path() / name);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_NE(first->path(), second->path());
    std::string staged = first->path().filename().string();
    EXPECT_LE(staged.size(), 255u);
    ASSERT_TRUE(staged.starts_with("."));
    std::string kept = staged.substr(1, staged.rfind('.', staged.rfind('.') - 1) - 1);
    EXPECT_TRUE(name.starts_with(kept)) << staged;
    EXPECT_GE(kept.size(), std::min<std::size_t>(name.size(), 230)) << staged;
    EXPECT_TRUE(is_valid_utf8(kept)) << staged;
  }
}

// The descriptors of this process open on `file`.
std::set<int> descriptors_on(const std::filesystem::path& file) {
  std::set<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == file) {
      found.insert(std::stoi(entry.path().filename().string()));
    }
  }
  return found;
}

// A write-back error, as the system reports it: once, and only through the descriptors that
// were open on the file when it happened; a descriptor opened later syncs without error.
std::set<int> open_at_the_error;
int sync_reporting_the_error_once(int fd) {
  if (open_at_the_error.erase(fd) > 0) {
    errno = EIO;
    return -1;
  }
  return 0;
}

// What another program (ffmpeg) wrote to the staged file by its name is checked through the
// staged file's own descriptor: a write-back error that the file system reports only to the
// descriptors open at the time is seen.
TEST(staged_file, the_written_check_sees_a_write_back_error_of_what_others_wrote) {
  test::TempDir dir;
  auto staged = platform::StagedFile::create(dir.path() / "out.mp4");
  ASSERT_TRUE(staged.ok()) << staged.error();
  std::ofstream(staged->path()) << "rendered";
  EXPECT_TRUE(staged->check_written().ok());
  open_at_the_error = descriptors_on(staged->path());
  ASSERT_FALSE(open_at_the_error.empty());
  platform::SyncStep before = platform::set_sync_step(sync_reporting_the_error_once);
  Status checked = staged->check_written();
  platform::set_sync_step(before);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), "Input/output error");
}

// Each sync, with what the folder held at that moment.
struct SyncAt {
  std::filesystem::path synced;
  std::vector<std::string> folder;
};
std::vector<SyncAt> syncs_at;
std::filesystem::path synced_folder;
int record_sync_at(int fd) {
  std::error_code ec;
  syncs_at.push_back({std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec),
                      test::folder_names(synced_folder)});
  return ::fsync(fd);
}
int folder_sync_fails(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    errno = EIO;
    return -1;
  }
  return 0;
}

// Once the staged file has taken the target's place, the folder is synced, so that the new name
// is on the disk too; a failure of that sync is answered.
TEST(staged_file, the_folder_is_synced_after_the_rename) {
  test::TempDir dir;
  synced_folder = dir.path();
  auto target = dir.path() / "out.mp4";
  std::ofstream(target) << "earlier";
  auto staged = platform::StagedFile::create(target);
  ASSERT_TRUE(staged.ok()) << staged.error();
  ASSERT_EQ(staged->write("rendered"), 0);
  syncs_at.clear();
  platform::SyncStep before = platform::set_sync_step(record_sync_at);
  int placed = staged->replace_target();
  platform::set_sync_step(before);
  EXPECT_EQ(placed, 0);
  ASSERT_EQ(syncs_at.size(), 1u);
  EXPECT_EQ(syncs_at[0].synced, dir.path());
  EXPECT_EQ(syncs_at[0].folder, std::vector<std::string>{"out.mp4"});
  EXPECT_EQ(test::read_file_text(target), "rendered");

  auto failing = platform::StagedFile::create(target);
  ASSERT_TRUE(failing.ok()) << failing.error();
  ASSERT_EQ(failing->write("again"), 0);
  before = platform::set_sync_step(folder_sync_fails);
  placed = failing->replace_target();
  platform::set_sync_step(before);
  EXPECT_EQ(placed, EIO);
  EXPECT_EQ(test::read_file_text(target), "again");
}

}  // namespace
}  // namespace zc
