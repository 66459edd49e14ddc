#include "platform/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string_view>

#include "base/folder_call.h"
#include "base/window_thread.h"
#include "platform/process.h"
#include "platform/unique_dir.h"

namespace zc::platform {
namespace {

std::atomic<StatStep> stat_step{&::fstatat};
std::atomic<ReadStep> read_step{&::readdir};

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) {
    return EntryKind::directory;
  }
  if (S_ISREG(mode)) {
    return EntryKind::regular_file;
  }
  return S_ISLNK(mode) ? EntryKind::symlink : EntryKind::other;
}

std::optional<EntryKind> kind_of_type(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return EntryKind::directory;
    case DT_REG:
      return EntryKind::regular_file;
    case DT_LNK:
      return EntryKind::symlink;
    case DT_UNKNOWN:
      return std::nullopt;
    default:
      return EntryKind::other;
  }
}

std::optional<FileStamp> stamp_of(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  // As a count of nanoseconds cut to milliseconds, also before 1970.
  std::int64_t nanoseconds =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  return FileStamp{static_cast<std::uintmax_t>(info.st_size), nanoseconds / 1'000'000};
}

// The stamp of the entry `name`, read through a link; none when its status cannot be read.
std::optional<FileStamp> stamp_through_links(int dir_fd, const char* name) {
  struct stat info {};
  if (stat_step.load()(dir_fd, name, &info, 0) != 0) {
    return std::nullopt;
  }
  return stamp_of(info);
}

FolderEntry entry_of(int dir_fd, const dirent& found) {
  FolderEntry entry{found.d_name, EntryKind::other, std::nullopt};
  if (auto kind = kind_of_type(found.d_type)) {
    entry.kind = *kind;
    if (entry.kind == EntryKind::regular_file || entry.kind == EntryKind::symlink) {
      entry.stamp = stamp_through_links(dir_fd, found.d_name);
    }
    return entry;
  }
  struct stat info {};
  if (stat_step.load()(dir_fd, found.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return entry;
  }
  entry.kind = kind_of_mode(info.st_mode);
  entry.stamp =
      entry.kind == EntryKind::symlink ? stamp_through_links(dir_fd, found.d_name) : stamp_of(info);
  return entry;
}

}  // namespace

Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder,
                                             FolderSteps& steps) {
  expect_off_window_thread("list_folder");
  UniqueDir dir(::opendir(folder.c_str()));
  if (!dir) {
    return error_text(os_error_text(errno));
  }
  int dir_fd = ::dirfd(dir.get());
  std::vector<FolderEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* found = read_step.load()(dir.get());
    if (found == nullptr) {
      if (errno != 0) {
        return error_text(os_error_text(errno));
      }
      return entries;
    }
    std::string_view name = found->d_name;
    if (name != "." && name != "..") {
      entries.push_back(entry_of(dir_fd, *found));
    }
    steps.step();
  }
}

StatStep set_stat_step(StatStep step) {
  return stat_step.exchange(step);
}

ReadStep set_read_step(ReadStep step) {
  return read_step.exchange(step);
}

}  // namespace zc::platform
