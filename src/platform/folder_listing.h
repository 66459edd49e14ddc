#pragma once
// The entries of a folder with their kinds, and for regular files their sizes and modification
// times, at one status call per entry: on a network folder each call is a trip to the server.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace zc {
class FolderSteps;
}

namespace zc::platform {

enum class EntryKind { directory, regular_file, symlink, other };

struct FileStamp {
  std::uintmax_t size = 0;
  std::int64_t modified_ms = 0;  // milliseconds since 1970
};

struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::other;  // of the entry itself: a link is not followed
  // For a regular file or a link to one, as read through the link.
  std::optional<FileStamp> stamp;
};

// The entries of `folder` in the order the system lists them, "." and ".." left out. Where
// the listing tells the entries' kinds, a folder costs no status call and any other entry one,
// through a link; where it does not, a link costs two. `steps` is ticked after each entry. The
// error is the system's description.
Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder,
                                             FolderSteps& steps);

// How list_folder reads an entry's status: fstatat, unless a test has put a recorder of the
// calls in its place. Answers as fstatat does.
using StatStep = int (*)(int dir_fd, const char* name, struct stat* out, int flags);
// Answers the step it replaces.
StatStep set_stat_step(StatStep step);

// How list_folder reads the next entry: readdir, unless a test has put in its place a listing
// that tells no kinds or fails part way. Answers as readdir does.
using ReadStep = dirent* (*)(DIR* dir);
// Answers the step it replaces.
ReadStep set_read_step(ReadStep step);

}  // namespace zc::platform
