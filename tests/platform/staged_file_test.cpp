#include "platform/staged_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "platform/writer_lock.h"
#include "support/abandoned_staged.h"
#include "support/helper_programs.h"
#include "support/temp_dir.h"

namespace zc {
namespace {

int rename_flag_unsupported(const char*, const char*) {
  errno = EINVAL;
  return -1;
}
int links_refused(const char*, const char*) {
  errno = EPERM;
  return -1;
}
int links_unsupported(const char*, const char*) {
  errno = EOPNOTSUPP;
  return -1;
}
// The file systems that users keep their outputs on, by how they answer the calls that give a
// file a name where none is: the system's calls, but for those a file system lacks.
struct FileSystem {
  std::string name;
  int (*rename_no_replace)(const char* from, const char* to);
  int (*link)(const char* from, const char* to);

  platform::NewNameSteps steps() const {
    platform::NewNameSteps steps = platform::kSystemNewNameSteps;
    steps.rename_no_replace = rename_no_replace ? rename_no_replace : steps.rename_no_replace;
    steps.link = link ? link : steps.link;
    return steps;
  }
};
const FileSystem kFileSystems[] = {
    {"local disk", nullptr, nullptr},
    {"no rename flag (network share)", rename_flag_unsupported, nullptr},
    {"no rename flag nor hard links (FAT through FUSE, sshfs)", rename_flag_unsupported,
     links_refused},
    {"no rename flag, links unsupported (desktop network folder)", rename_flag_unsupported,
     links_unsupported},
};

// Placed as a new target, a staged file takes only a free name, on every file system: where a
// file or a link is there, it stays as it was, and the staged file goes with its writer.
TEST(staged_file, a_new_target_never_takes_the_place_of_a_file) {
  for (const FileSystem& fs : kFileSystems) {
    SCOPED_TRACE(fs.name);
    test::TempDir dir;
    auto taken = dir.path() / "taken.mp4";
    auto linked = dir.path() / "linked.mp4";
    auto free = dir.path() / "free.mp4";
    std::ofstream(taken) << "earlier";
    std::filesystem::create_symlink("missing.mp4", linked);
    const platform::NewNameSteps steps = fs.steps();
    const platform::NewNameSteps* before = platform::set_new_name_steps(&steps);
    {
      auto late = platform::StagedFile::create(taken);
      auto at_link = platform::StagedFile::create(linked);
      auto first = platform::StagedFile::create(free);
      ASSERT_TRUE(late.ok() && at_link.ok() && first.ok());
      EXPECT_EQ(late->write("late"), 0);
      EXPECT_EQ(at_link->write("late"), 0);
      EXPECT_EQ(first->write("first"), 0);
      EXPECT_EQ(late->place_as_new_target(), EEXIST);
      EXPECT_EQ(at_link->place_as_new_target(), EEXIST);
      EXPECT_EQ(first->place_as_new_target(), 0);
    }
    platform::set_new_name_steps(before);
    EXPECT_EQ(test::read_file_text(taken), "earlier");
    EXPECT_EQ(std::filesystem::read_symlink(linked), "missing.mp4");
    EXPECT_EQ(test::read_file_text(free), "first");
    EXPECT_EQ(test::folder_names(dir.path()),
              (std::vector<std::string>{"free.mp4", "linked.mp4", "taken.mp4"}));
  }
}

// How another writer takes the name: it puts a file of its own there, or opens the name and
// writes to it.
void put_theirs_at(const char* name) {
  std::string theirs = std::string(name) + ".theirs";
  std::ofstream(theirs) << "theirs";
  ::rename(theirs.c_str(), name);
}
void write_theirs_to(const char* name) {
  std::ofstream(name) << "theirs";
}
// Claims of the name as the system makes them, before or after which another writer takes it.
template <void (*take)(const char*)>
int claimed_then_taken(const char* name) {
  int claim = platform::kSystemNewNameSteps.claim(name);
  take(name);
  return claim;
}
template <void (*take)(const char*)>
int taken_then_claimed(const char* name) {
  take(name);
  return platform::kSystemNewNameSteps.claim(name);
}
// A claim that the file system refuses with `error`.
template <int error>
int claim_refused(const char*) {
  errno = error;
  return -1;
}
int rename_fails(const char*, const char*) {
  errno = EIO;
  return -1;
}
// A rename over the claim that fails once another writer has taken the name.
template <void (*take)(const char*)>
int rename_fails_once_taken(const char* from, const char* to) {
  take(to);
  return rename_fails(from, to);
}

// Where the name can only be claimed, the staged file goes over the claim only while it is its
// own: a claim that another writer took before the rename stays theirs, and a rename that fails
// takes the claim with it, but not a file that another writer put in its place. A claim that
// cannot be made is answered with the reason; only a taken name is answered as taken.
TEST(staged_file, a_claimed_name_is_renamed_over_only_while_it_is_its_own) {
  struct Row {
    std::string name;
    int (*claim)(const char* name);
    int (*rename)(const char* from, const char* to);
    int answer;
    std::vector<std::string> folder;
  } rows[] = {
      {"another file put in the claim's place",
       claimed_then_taken<put_theirs_at>,
       nullptr,
       EEXIST,
       {"out.mp4"}},
      {"another writer wrote to the claim",
       claimed_then_taken<write_theirs_to>,
       nullptr,
       EEXIST,
       {"out.mp4"}},
      {"another writer took the name before the claim",
       taken_then_claimed<put_theirs_at>,
       nullptr,
       EEXIST,
       {"out.mp4"}},
      {"the rename fails", nullptr, rename_fails, EIO, {}},
      {"the rename fails once another file is in the claim's place",
       nullptr,
       rename_fails_once_taken<put_theirs_at>,
       EIO,
       {"out.mp4"}},
      {"the rename fails once another writer wrote to the claim",
       nullptr,
       rename_fails_once_taken<write_theirs_to>,
       EIO,
       {"out.mp4"}},
      {"the disk is full", claim_refused<ENOSPC>, nullptr, ENOSPC, {}},
      {"the name is too long", claim_refused<ENAMETOOLONG>, nullptr, ENAMETOOLONG, {}},
      {"the folder may not be written", claim_refused<EACCES>, nullptr, EACCES, {}},
      {"the file system is read-only", claim_refused<EROFS>, nullptr, EROFS, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    auto target = dir.path() / "out.mp4";
    platform::NewNameSteps steps = platform::kSystemNewNameSteps;
    steps.rename_no_replace = rename_flag_unsupported;
    steps.link = links_refused;
    steps.claim = row.claim ? row.claim : steps.claim;
    steps.rename = row.rename ? row.rename : steps.rename;
    {
      auto staged = platform::StagedFile::create(target);
      ASSERT_TRUE(staged.ok()) << staged.error();
      EXPECT_EQ(staged->write("rendered"), 0);
      const platform::NewNameSteps* before = platform::set_new_name_steps(&steps);
      // Told by its text, as the job tells it.
      EXPECT_EQ(platform::os_error_text(staged->place_as_new_target()),
                platform::os_error_text(row.answer));
      platform::set_new_name_steps(before);
    }
    EXPECT_EQ(test::folder_names(dir.path()), row.folder);
    if (!row.folder.empty()) {
      EXPECT_EQ(test::read_file_text(target), "theirs");
    }
  }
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
    EXPECT_TRUE(platform::remove_abandoned_staged_files_in(dir.path()));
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

  EXPECT_TRUE(platform::remove_abandoned_staged_files_in(dir.path()));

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
// A folder's sync answers `error`; a file's succeeds.
template <int error>
int folder_sync_answers(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    errno = error;
    return -1;
  }
  return 0;
}
constexpr platform::SyncStep folder_sync_fails = folder_sync_answers<EIO>;
constexpr platform::SyncStep folder_sync_unsupported = folder_sync_answers<EINVAL>;

// Once the staged file has taken the target's place, the folder is synced, so that the new name
// is on the disk too.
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
}

// A failure of the folder's sync is answered with the file already in place; a file system that
// cannot sync a folder at all (EINVAL) keeps its names by other means, and the file is placed.
TEST(staged_file, a_folder_sync_failure_is_answered_with_the_file_in_place) {
  struct Row {
    std::string name;
    platform::SyncStep sync;
    int answer;
  } rows[] = {{"folder sync fails", folder_sync_fails, EIO},
              {"folder sync unsupported", folder_sync_unsupported, 0}};
  for (const Row& row : rows) {
    for (bool new_target : {false, true}) {
      SCOPED_TRACE(row.name + (new_target ? ", new target" : ", replaced target"));
      test::TempDir dir;
      auto target = dir.path() / "out.mp4";
      if (!new_target) {
        std::ofstream(target) << "earlier";
      }
      auto staged = platform::StagedFile::create(target);
      ASSERT_TRUE(staged.ok()) << staged.error();
      ASSERT_EQ(staged->write("rendered"), 0);
      platform::SyncStep before = platform::set_sync_step(row.sync);
      int placed = new_target ? staged->place_as_new_target() : staged->replace_target();
      platform::set_sync_step(before);
      EXPECT_EQ(placed, row.answer);
      EXPECT_EQ(test::read_file_text(target), "rendered");
      EXPECT_EQ(test::folder_names(dir.path()), std::vector<std::string>{"out.mp4"});
    }
  }
}

// The file that the first lock step was given, by the name it had then.
std::filesystem::path first_locked;
std::filesystem::path named_at(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
}
// A sweep that locked the new file first, as it does before it removes it.
int locked_first_by_a_sweep(int fd, int operation) {
  if (first_locked.empty()) {
    first_locked = named_at(fd);
    errno = EWOULDBLOCK;
    return -1;
  }
  return ::flock(fd, operation);
}
// A sweep that removed the new file before its writer locked it.
int removed_before_the_lock(int fd, int operation) {
  if (first_locked.empty()) {
    first_locked = named_at(fd);
    ::unlink(first_locked.c_str());
  }
  return ::flock(fd, operation);
}

// A new staged file that a sweep has locked, or removed, before its writer could lock it is the
// sweep's: the writer gives it up and writes under a fresh name, which it holds.
TEST(staged_file, a_new_file_that_a_sweep_took_first_is_given_up_for_another) {
  struct Row {
    std::string name;
    platform::LockStep lock;
  } rows[] = {{"locked by a sweep", locked_first_by_a_sweep},
              {"removed before its lock", removed_before_the_lock}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    auto target = dir.path() / "out.mp4";
    first_locked.clear();
    platform::LockStep before = platform::set_lock_step(row.lock);
    auto staged = platform::StagedFile::create(target);
    platform::set_lock_step(before);
    ASSERT_TRUE(staged.ok()) << staged.error();
    ASSERT_FALSE(first_locked.empty());
    EXPECT_NE(staged->path(), first_locked);
    // What the sweep took goes with it; the writer's own file stays.
    EXPECT_TRUE(platform::remove_abandoned_staged_files_in(dir.path()));
    EXPECT_EQ(test::folder_names(dir.path()),
              std::vector<std::string>{staged->path().filename().string()});
    EXPECT_EQ(staged->write("rendered"), 0);
    EXPECT_EQ(staged->place_as_new_target(), 0);
    EXPECT_EQ(test::read_file_text(target), "rendered");
  }
}

// Sweeps remove only regular files: a FIFO or a socket with a staged name stays, and no sweep
// waits for a writer to open the FIFO.
TEST(staged_file, sweeps_leave_a_fifo_or_a_socket_with_a_staged_name_alone) {
  test::TempDir dir;
  auto target = dir.path() / "out.mp4";
  const std::string fifo = ".out.mp4.0123456789abcdef.part.mp4";
  const std::string socket = ".out.mp4.fedcba9876543210.part.mp4";
  ASSERT_EQ(::mkfifo((dir.path() / fifo).c_str(), 0600), 0);
  platform::UniqueFd bound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = (dir.path() / socket).string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(bound.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  EXPECT_TRUE(platform::remove_abandoned_staged_files_in(dir.path()));
  platform::remove_abandoned_staged_files(target);
  { auto dropped = platform::StagedFile::create(target); }

  EXPECT_EQ(test::folder_names(dir.path()), (std::vector<std::string>{fifo, socket}));
}

}  // namespace
}  // namespace zc
