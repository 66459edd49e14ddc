#include "platform/folder_listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "base/folder_call.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace zc::platform {

void PrintTo(EntryKind kind, std::ostream* out) {
  switch (kind) {
    case EntryKind::directory:
      *out << "directory";
      break;
    case EntryKind::regular_file:
      *out << "regular_file";
      break;
    case EntryKind::symlink:
      *out << "symlink";
      break;
    case EntryKind::other:
      *out << "other";
      break;
  }
}

namespace {

namespace fs = std::filesystem;

// A listing that tells no entry's kind, as some network and FUSE file systems answer.
dirent* read_without_kinds(DIR* dir) {
  dirent* found = ::readdir(dir);
  if (found != nullptr) {
    found->d_type = DT_UNKNOWN;
  }
  return found;
}

std::atomic<int> reads_left{0};

// A listing that fails after `reads_left` entries, as one cut short by a network error does.
dirent* read_then_fail(DIR* dir) {
  if (reads_left-- <= 0) {
    errno = EIO;
    return nullptr;
  }
  return ::readdir(dir);
}

Result<std::vector<FolderEntry>> list_with(ReadStep step, const fs::path& folder) {
  ReadStep before = set_read_step(step);
  FolderSteps steps;
  auto listed = list_folder(folder, steps);
  set_read_step(before);
  return listed;
}

using Stamp = std::pair<std::uintmax_t, std::int64_t>;  // size, modified_ms

std::optional<Stamp> stamp_seen(const FolderEntry& entry) {
  if (!entry.stamp) {
    return std::nullopt;
  }
  return Stamp{entry.stamp->size, entry.stamp->modified_ms};
}

// Whether the listing tells the entries' kinds or not, an entry is told by its own kind, a link
// as a link; only a regular file and a link to one have a stamp, the file's.
TEST(folder_listing, KindsAndStampsWithAndWithoutKindsInTheListing) {
  test::TempDir dir;
  const fs::path file = dir.path() / "file";
  std::ofstream(file) << "xyz";
  const std::chrono::sys_time<std::chrono::milliseconds> modified =
      std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + std::chrono::milliseconds{250};
  fs::last_write_time(file, fs::file_time_type::clock::from_sys(modified));
  fs::create_directory(dir.path() / "folder");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  fs::create_symlink(file, dir.path() / "link to the file");
  fs::create_symlink(dir.path() / "folder", dir.path() / "link to the folder");
  fs::create_symlink(dir.path() / "pipe", dir.path() / "link to the pipe");
  fs::create_symlink("/dev/null", dir.path() / "link to a device");
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling link");
  const Stamp file_stamp{3, 1709251200250};
  const std::map<std::string, std::pair<EntryKind, std::optional<Stamp>>> expected = {
      {"file", {EntryKind::regular_file, file_stamp}},
      {"folder", {EntryKind::directory, std::nullopt}},
      {"pipe", {EntryKind::other, std::nullopt}},
      {"link to the file", {EntryKind::symlink, file_stamp}},
      {"link to the folder", {EntryKind::symlink, std::nullopt}},
      {"link to the pipe", {EntryKind::symlink, std::nullopt}},
      {"link to a device", {EntryKind::symlink, std::nullopt}},
      {"dangling link", {EntryKind::symlink, std::nullopt}},
  };
  struct Listing {
    const char* name;
    ReadStep step;
  } listings[] = {{"kinds told", &::readdir}, {"no kinds told", &read_without_kinds}};
  for (const Listing& listing : listings) {
    SCOPED_TRACE(listing.name);
    auto entries = list_with(listing.step, dir.path());
    ASSERT_TRUE(entries) << entries.error();
    std::map<std::string, std::pair<EntryKind, std::optional<Stamp>>> seen;
    for (const FolderEntry& entry : *entries) {
      seen[entry.name] = {entry.kind, stamp_seen(entry)};
    }
    EXPECT_EQ(seen, expected);
  }
}

// A listing that fails part way answers the failure, not the entries read before it.
TEST(folder_listing, AListingCutShortIsAnError) {
  test::TempDir dir;
  for (int i = 0; i < 5; ++i) {
    std::ofstream(dir.path() / ("f" + std::to_string(i))) << "x";
  }
  for (int reads : {0, 4}) {
    SCOPED_TRACE(reads);
    reads_left = reads;
    auto entries = list_with(&read_then_fail, dir.path());
    ASSERT_FALSE(entries) << entries->size() << " entries";
    EXPECT_EQ(entries.error(), os_error_text(EIO));
  }
}

}  // namespace
}  // namespace zc::platform
