/*
 * Mounts a view of a temporary backing folder through FUSE and checks that calls on the mount act
 * on that folder, that requests can be held and released, and that ending the mount frees a
 * waiting caller. Tests act through the mount and then look at the backing folder directly, so the
 * mount does not vouch for itself. A call expected to block runs on a Call's thread while the
 * test's own thread watches it. The order there is fixed: hold, start the call, wait until its
 * request is held, release or end the mount, then take the answer. Where mounting fails, the test
 * is skipped.
 */
#include "support/held_fuse.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/normal_user.h"
#include "support/temp_dir.h"
#include "support/work_bound.h"

namespace zc::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a request that should reach the file system, or a call that should answer, may take.
constexpr std::chrono::milliseconds kAnswer = 10s;
// How long a held call is watched to go on waiting.
constexpr std::chrono::milliseconds kStillWaiting = 200ms;

// A call on a thread of its own, answering the errno it ended with, 0 when it succeeded.
class Call {
 public:
  // The future is taken before the task moves into the thread, since afterwards the task here is
  // empty.
  explicit Call(std::function<int()> body) {
    std::packaged_task<int()> task(std::move(body));
    answer_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  // An answer not yet taken is waited for first, because that wait is bounded and join is not.
  // After answer() has run, the future is no longer valid and only the join remains.
  ~Call() {
    if (answer_.valid()) {
      answer();
    }
    thread_.join();
  }

  // Whether the call has not answered within kStillWaiting: one that does not wait answers
  // well within it.
  bool waits() { return answer_.wait_for(kStillWaiting) != std::future_status::ready; }
  // Ends the test program when the call has not answered within kWorkBound: its thread waits in
  // the kernel.
  int answer() {
    // get() uses the future up, so a test may call this once per Call.
    if (answer_.wait_for(kWorkBound) != std::future_status::ready) {
      give_up_on("a call on the FUSE mount");
    }
    return answer_.get();
  }

 private:
  std::future<int> answer_;
  std::thread thread_;
};

// Reads errno, so it must wrap the system call directly, before another call can change it.
// Results of zero or more, such as a descriptor, count as success.
int error_of(int result) {
  return result < 0 ? errno : 0;
}

// The stream closes on return, so the data has been handed to the file system before the caller's
// next step.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A file that cannot be opened reads as empty text, so a match with non-empty text also shows that
// the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// GTEST_SKIP returns from the enclosing function, so this belongs in the test body itself. It
// declares the mount in the test's scope, after the backing folder, so that the mount is destroyed
// first.
#define MOUNT_OR_SKIP(name, backing)              \
  auto name##_mounted = HeldFuse::mount(backing); \
  if (!name##_mounted) {                          \
    GTEST_SKIP() << name##_mounted.error();       \
  }                                               \
  HeldFuse& name = *name##_mounted

TEST(held_fuse, passes_writes_and_reads_through) {
  TempDir backing;
  MOUNT_OR_SKIP(fuse, backing.path());
  std::string text(3 << 20, 'x');
  // The letters at every seventh byte repeat after 182 bytes (7 times 26 over their common factor
  // 1). No power of two is a multiple of that, so a block of such a size landing at a wrong offset
  // changes the text.
  for (std::size_t i = 0; i < text.size(); i += 7) {
    text[i] = static_cast<char>('a' + i % 26);
  }
  write_file(fuse.path() / "clip.bin", text);
  // Compared whole, not shown: megabytes of text.
  EXPECT_TRUE(read_file(fuse.path() / "clip.bin") == text);
  // The backing folder must hold the same bytes, as the read above could be answered without it.
  EXPECT_TRUE(read_file(backing.path() / "clip.bin") == text);
  EXPECT_EQ(folder_names(fuse.path()), std::vector<std::string>{"clip.bin"});
}

// One row of the table below: act is given a folder as seen through the mount, done the same
// folder in the backing.
struct Operation {
  const char* what;
  // Acts on the mount's view of a folder of its own and answers the errno it ended with.
  std::function<int(const fs::path& view)> act;
  // The errno that act must answer, 0 for success. An act whose own check fails answers -1, which
  // matches no errno.
  int error;
  // Whether the backing folder shows what the operation did.
  std::function<bool(const fs::path& backing)> done;
};

TEST(held_fuse, answers_as_its_backing_folder) {
  // Makes a function that appends a fixed name to a folder, so a(v) is the file in the mount's
  // view and a(d) the same file in the backing. The rows capture a and b by reference and must not
  // outlive them.
  auto in = [](const char* name) { return [name](const fs::path& at) { return at / name; }; };
  auto a = in("a");
  auto b = in("b");
  const std::vector<Operation> operations = {
      {"mkdir", [&](auto& v) { return error_of(::mkdir(a(v).c_str(), 0750)); }, 0,
       [&](auto& d) {
         struct stat made;
         // The mask drops the file type bits, leaving the permission bits to compare. A umask of
         // 022 takes nothing from 0750.
         return ::stat(a(d).c_str(), &made) == 0 && S_ISDIR(made.st_mode) &&
                (made.st_mode & 07777) == 0750;
       }},
      {"mkdir of a name taken",
       [&](auto& v) {
         write_file(a(v), "");
         return error_of(::mkdir(a(v).c_str(), 0755));
       },
       EEXIST, [&](auto& d) { return fs::is_regular_file(a(d)); }},
      {"rmdir of a full folder",
       [&](auto& v) {
         fs::create_directory(a(v));
         write_file(a(v) / "in", "");
         return error_of(::rmdir(a(v).c_str()));
       },
       ENOTEMPTY, [&](auto& d) { return fs::exists(a(d) / "in"); }},
      {"rmdir",
       [&](auto& v) {
         fs::create_directory(a(v));
         return error_of(::rmdir(a(v).c_str()));
       },
       0, [&](auto& d) { return !fs::exists(a(d)); }},
      {"unlink of a missing file", [&](auto& v) { return error_of(::unlink(a(v).c_str())); },
       ENOENT, [&](auto& d) { return fs::is_empty(d); }},
      {"unlink of an open file",
       [&](auto& v) {
         write_file(a(v), "kept");
         // The descriptor is opened before the unlink, and the data must stay readable through it
         // once the name is gone.
         int fd = ::open(a(v).c_str(), O_RDONLY);
         int error = error_of(::unlink(a(v).c_str()));
         char got[4] = {};
         bool read_on = ::pread(fd, got, 4, 0) == 4 && std::string(got, 4) == "kept";
         ::close(fd);
         return read_on ? error : -1;
       },
       0, [&](auto& d) { return fs::is_empty(d); }},
      {"rename",
       [&](auto& v) {
         write_file(a(v), "moved");
         return error_of(::rename(a(v).c_str(), b(v).c_str()));
       },
       0, [&](auto& d) { return !fs::exists(a(d)) && read_file(b(d)) == "moved"; }},
      {"rename that replaces nothing, onto a file",
       [&](auto& v) {
         write_file(a(v), "a");
         write_file(b(v), "b");
         // The flag has to reach the backing folder: a plain rename would replace b and leave no
         // a.
         return error_of(
             ::renameat2(AT_FDCWD, a(v).c_str(), AT_FDCWD, b(v).c_str(), RENAME_NOREPLACE));
       },
       EEXIST, [&](auto& d) { return read_file(a(d)) == "a" && read_file(b(d)) == "b"; }},
      {"rename that exchanges",
       [&](auto& v) {
         write_file(a(v), "a");
         write_file(b(v), "b");
         // Both names must remain with their contents swapped, where a plain rename would leave
         // only b.
         return error_of(
             ::renameat2(AT_FDCWD, a(v).c_str(), AT_FDCWD, b(v).c_str(), RENAME_EXCHANGE));
       },
       0, [&](auto& d) { return read_file(a(d)) == "b" && read_file(b(d)) == "a"; }},
      {"link",
       [&](auto& v) {
         write_file(a(v), "linked");
         return error_of(::link(a(v).c_str(), b(v).c_str()));
       },
       0, [&](auto& d) { return fs::hard_link_count(a(d)) == 2 && read_file(b(d)) == "linked"; }},
      {"symlink and readlink",
       [&](auto& v) {
         int error = error_of(::symlink("../elsewhere", a(v).c_str()));
         char target[64] = {};
         ssize_t length = ::readlink(a(v).c_str(), target, sizeof target);
         // readlink adds no terminator, so the text is cut by its length. A failure's -1 becomes
         // length 0, whose empty text does not match, and the row answers -1.
         return std::string(target, std::max<ssize_t>(length, 0)) == "../elsewhere" ? error : -1;
       },
       0, [&](auto& d) { return fs::read_symlink(a(d)) == "../elsewhere"; }},
      {"chmod",
       [&](auto& v) {
         write_file(a(v), "");
         // 0604 gives others a right that the group lacks, which no usual creation mode does, so
         // the mode must come from this call.
         return error_of(::chmod(a(v).c_str(), 0604));
       },
       0,
       [&](auto& d) {
         return fs::status(a(d)).permissions() ==
                (fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
       }},
      {"truncate",
       [&](auto& v) {
         write_file(a(v), "0123456789");
         return error_of(::truncate(a(v).c_str(), 4));
       },
       0, [&](auto& d) { return read_file(a(d)) == "0123"; }},
      {"utimens",
       [&](auto& v) {
         write_file(a(v), "");
         // The first time is the access time, the second the modification time. They differ, so a
         // mount that swapped them would fail, and the 7 shows that nanoseconds are kept.
         const struct timespec times[2] = {{1000, 5}, {2000, 7}};
         return error_of(::utimensat(AT_FDCWD, a(v).c_str(), times, 0));
       },
       0,
       [&](auto& d) {
         struct stat made;
         return ::stat(a(d).c_str(), &made) == 0 && made.st_mtim.tv_sec == 2000 &&
                made.st_mtim.tv_nsec == 7 && made.st_atim.tv_sec == 1000;
       }},
      {"create of a name taken",
       [&](auto& v) {
         write_file(a(v), "first");
         return error_of(::open(a(v).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
       },
       EEXIST, [&](auto& d) { return read_file(a(d)) == "first"; }},
      {"open of a missing file", [&](auto& v) { return error_of(::open(a(v).c_str(), O_RDONLY)); },
       ENOENT, [&](auto& d) { return fs::is_empty(d); }},
      {"fsync and close",
       [&](auto& v) {
         int fd = ::open(a(v).c_str(), O_WRONLY | O_CREAT, 0644);
         int error = error_of(::write(fd, "synced", 6) == 6 ? ::fsync(fd) : -1);
         // The answer of close counts too, as a file system may report a failed write only there.
         return error ? error : error_of(::close(fd));
       },
       0, [&](auto& d) { return read_file(a(d)) == "synced"; }},
  };
  TempDir backing;
  MOUNT_OR_SKIP(fuse, backing.path());
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const Operation& operation = operations[i];
    SCOPED_TRACE(operation.what);
    // Each row gets a numbered folder, made directly in the backing, so that names left by one row
    // cannot disturb the next and a row can expect its folder to be empty.
    fs::path own = backing.path() / std::to_string(i);
    fs::create_directory(own);
    EXPECT_EQ(operation.act(fuse.path() / own.filename()), operation.error);
    EXPECT_TRUE(operation.done(own));
  }
  struct statvfs through;
  struct statvfs direct;
  ASSERT_EQ(::statvfs(fuse.path().c_str(), &through), 0);
  ASSERT_EQ(::statvfs(backing.path().c_str(), &direct), 0);
  // Only the total size and the block size are compared, as the free counts may change between the
  // two calls.
  EXPECT_EQ(through.f_blocks, direct.f_blocks);
  EXPECT_EQ(through.f_bsize, direct.f_bsize);
}

TEST(held_fuse, hold_makes_requests_wait_until_the_release) {
  TempDir backing;
  write_file(backing.path() / "clip.mp4", "clip");
  MOUNT_OR_SKIP(fuse, backing.path());
  fuse.hold();
  struct stat seen;
  // The thread writes seen, so the test reads it only after answer() has returned.
  Call look([&] { return error_of(::stat((fuse.path() / "clip.mp4").c_str(), &seen)); });
  ASSERT_TRUE(fuse.wait_held(kAnswer));
  // Only the start is compared, so a first request for the root folder passes as well as one for
  // the clip.
  EXPECT_EQ(fuse.held().front().rfind("getattr /", 0), 0u) << fuse.held().front();
  EXPECT_TRUE(look.waits());
  fuse.release();
  EXPECT_EQ(look.answer(), 0);
  EXPECT_EQ(seen.st_size, 4);
  // Later requests answer at once.
  EXPECT_EQ(read_file(fuse.path() / "clip.mp4"), "clip");
  // A wait of zero asks only whether a request is held now; the read above must have left none.
  EXPECT_FALSE(fuse.wait_held(0ms));
}

TEST(held_fuse, hold_flush_makes_only_the_close_wait) {
  TempDir backing;
  MOUNT_OR_SKIP(fuse, backing.path());
  fuse.hold_flush();
  // Reports the outcome of open and write while the same thread goes on into the close that
  // blocks.
  std::promise<int> written;
  Call close_call([&] {
    int fd = ::open((fuse.path() / "out.mp4").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    written.set_value(fd >= 0 && ::write(fd, "rendered", 8) == 8 ? 0 : errno);
    return fd < 0 ? EBADF : error_of(::close(fd));
  });
  auto opened = written.get_future();
  // The open and the write must finish before any release, which shows that they are not held.
  ASSERT_EQ(opened.wait_for(kAnswer), std::future_status::ready);
  EXPECT_EQ(opened.get(), 0);
  ASSERT_TRUE(fuse.wait_held(kAnswer));
  EXPECT_EQ(fuse.held(), std::vector<std::string>{"flush /out.mp4"});
  EXPECT_TRUE(close_call.waits());
  // The data is already there while the close waits. It is read from the backing folder, since
  // closing a file read through the mount would send a flush of its own.
  EXPECT_EQ(read_file(backing.path() / "out.mp4"), "rendered");
  fuse.release();
  EXPECT_EQ(close_call.answer(), 0);
}

TEST(held_fuse, its_end_answers_a_waiting_call) {
  TempDir backing;
  write_file(backing.path() / "clip.mp4", "clip");
  auto mounted = HeldFuse::mount(backing.path());
  if (!mounted) {
    GTEST_SKIP() << mounted.error();
  }
  // The mount is moved into an optional so that reset() can end it in the middle of the test, with
  // the call still waiting.
  std::optional<HeldFuse> fuse(std::move(*mounted));
  // A copy of the path, because the waiting call and the check after the reset use it without the
  // mount object.
  fs::path point = fuse->path();
  fuse->hold();
  Call look([&] {
    struct stat seen;
    return error_of(::stat((point / "clip.mp4").c_str(), &seen));
  });
  ASSERT_TRUE(fuse->wait_held(kAnswer));
  fuse.reset();
  // The caller must get an error instead of waiting on, though release() was never called.
  EXPECT_EQ(look.answer(), ENOTCONN);
  EXPECT_FALSE(fs::exists(point));
  EXPECT_EQ(read_file(backing.path() / "clip.mp4"), "clip");
}

TEST(held_fuse, every_user_reaches_it_under_the_modes_of_its_backing_folder) {
  TempDir backing;
  // Everyone may create names in the backing folder, so a refusal below can only come from the
  // mode of the file itself.
  fs::permissions(backing.path(), fs::perms::all);
  write_file(backing.path() / "roots", "secret");
  fs::permissions(backing.path() / "roots", fs::perms::owner_read | fs::perms::owner_write);
  MOUNT_OR_SKIP(fuse, backing.path());
  {
    AsNormalUser user;
    ASSERT_TRUE(user.switched);
    EXPECT_EQ(folder_names(fuse.path()), std::vector<std::string>{"roots"});
    // Listing the folder needs no right to the file, but opening it does: its mode 0600 must be
    // applied to the calling user, not to the process that serves the mount.
    EXPECT_EQ(error_of(::open((fuse.path() / "roots").c_str(), O_RDONLY)), EACCES);
    write_file(fuse.path() / "theirs", "made");
    EXPECT_EQ(error_of(::mkdir((fuse.path() / "folder").c_str(), 0755)), 0);
  }
  for (const char* name : {"theirs", "folder"}) {
    struct stat made;
    ASSERT_EQ(::stat((backing.path() / name).c_str(), &made), 0) << name;
    // What the user made through the mount must belong to that user in the backing folder, not to
    // the serving process.
    EXPECT_EQ(made.st_uid, kNormalUser) << name;
  }
  EXPECT_EQ(read_file(backing.path() / "theirs"), "made");
}

}  // namespace
}  // namespace zc::test
