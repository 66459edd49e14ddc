#pragma once
// Reading a file whole, and replacing one whole so that a reader never sees it half-written.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zc {

// The most that a local file read whole may hold: far above the few kilobytes, or at most a
// few megabytes of statistics, that the program writes.
inline constexpr std::uint64_t kMaxLocalFileBytes = std::uint64_t{16} << 20;

// The bytes of a regular file, or the system's error text. A file larger than
// kMaxLocalFileBytes is not read: "File is larger than {} bytes", logged as a warning.
Result<std::string> read_whole_file(const std::filesystem::path& path);

enum class MissingFolder { make, fail };

// The permission bits of a file written anew: those the umask leaves of 0666, or 0600 whatever
// the umask.
enum class NewFileMode { umask, private_file };

// Writes `bytes` to the file of the same name with the extension "json.tmp" and renames it over
// `target`, after creating the file's folder with its missing parents unless `missing` is fail.
// Whatever stands at the temporary name is removed first and the temporary file made anew with
// the permission bits of `mode`, so that a link there is never written through. The system's
// error text on failure; `target` is then unchanged, and a temporary file that could not be
// written whole is removed.
Status replace_json_file(const std::filesystem::path& target, std::string_view bytes,
                         MissingFolder missing = MissingFolder::make,
                         NewFileMode mode = NewFileMode::umask);

}  // namespace zc
