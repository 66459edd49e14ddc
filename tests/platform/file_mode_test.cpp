#include "platform/file_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fresh_process.h"
#include "support/normal_user.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace zc::platform {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The modes are set on entries of the user's that the user may not read or write, as a normal
// user (root reads any entry); a link and a FIFO are refused and left as they are.
TEST(file_mode, sets_the_mode_on_the_entry_itself_whatever_its_mode) {
  enum class Kind { folder, file, link_to_folder, link_to_file, fifo };
  struct Row {
    const char* name;
    Kind kind;
    mode_t before;                     // of the entry, or of what a link points to
    bool folder;                       // set_private_folder, else set_executable
    std::optional<std::string> error;  // the start of the error text; nothing: success
  } rows[] = {
      {"a folder without any bits", Kind::folder, 0000, true, std::nullopt},
      {"a folder without its read bit", Kind::folder, 0300, true, std::nullopt},
      {"a folder open to others", Kind::folder, 0755, true, std::nullopt},
      {"a link to a folder", Kind::link_to_folder, 0755, true, "Not a folder: "},
      {"a file as a folder", Kind::file, 0644, true, "Not a folder: "},
      {"a file without any bits", Kind::file, 0000, false, std::nullopt},
      {"a file without its read bit", Kind::file, 0300, false, std::nullopt},
      {"a file open to others", Kind::file, 0666, false, std::nullopt},
      {"a link to a file", Kind::link_to_file, 0644, false, "Not a regular file: "},
      {"a FIFO", Kind::fifo, 0644, false, "Not a regular file: "},
  };
  test::in_fresh_process([&] {
    test::TempDir tmp;
    fs::path own = tmp.path() / "own";
    fs::create_directory(own);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(own.c_str(), test::kNormalUser, test::kNormalUser), 0);
      ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    }
    test::AsNormalUser as_normal_user;
    ASSERT_NE(geteuid(), 0u);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      fs::path entry = own / row.name;
      fs::path target = own / fmt::format("{} (target)", row.name);
      bool linked = row.kind == Kind::link_to_folder || row.kind == Kind::link_to_file;
      fs::path made = linked ? target : entry;
      switch (row.kind) {
        case Kind::folder:
        case Kind::link_to_folder:
          ASSERT_EQ(mkdir(made.c_str(), 0700), 0);
          break;
        case Kind::file:
        case Kind::link_to_file:
          test::write_file(made.string(), "x");
          break;
        case Kind::fifo:
          ASSERT_EQ(mkfifo(made.c_str(), 0600), 0);
          break;
      }
      ASSERT_EQ(chmod(made.c_str(), row.before), 0);
      if (linked) {
        fs::create_symlink(target, entry);
      }
      Status set = row.folder ? set_private_folder(entry) : set_executable(entry);
      if (!row.error) {
        EXPECT_TRUE(set) << (set ? "" : set.error());
        EXPECT_EQ(mode_of(entry), row.folder ? 0700u : 0755u);
      } else {
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error(), *row.error + entry.string());
        EXPECT_EQ(mode_of(made), row.before);
      }
      ASSERT_EQ(chmod(made.c_str(), 0700), 0);  // so that the folder can be removed
    }
  });
}

// What is created after the call the user may read, write and enter, whatever the umask was;
// the group's and others' bits of the umask stay.
TEST(file_mode, the_umask_keeps_no_bits_of_the_owner) {
  struct Row {
    mode_t before;
    mode_t after;
  } rows[] = {{0000, 0000}, {0022, 0022}, {0077, 0077}, {0200, 0000},
              {0277, 0077}, {0700, 0000}, {0777, 0077}};
  test::TempDir tmp;
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("umask {:04o}", row.before));
    mode_t outer = umask(row.before);
    clear_owner_bits_of_umask();
    fs::path folder = tmp.path() / fmt::format("folder {:04o}", row.before);
    fs::path file = tmp.path() / fmt::format("file {:04o}", row.before);
    int made = mkdir(folder.c_str(), 0777);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    mode_t now = umask(outer);
    EXPECT_EQ(now, row.after);
    ASSERT_EQ(made, 0);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(mode_of(folder), 0777u & ~row.after);
    EXPECT_EQ(mode_of(file), 0666u & ~row.after);
  }
}

}  // namespace
}  // namespace zc::platform
