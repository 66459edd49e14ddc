#pragma once
// The file-system and path services of the page: plain operations on local paths, each
// answering a JSON value or an error text.

#include <filesystem>
#include <string>

#include "base/json_read.h"
#include "base/result.h"

namespace zc {
class FolderSteps;
}

namespace zc::shell {

// An absolute path as given; any other path relative to the application-data folder.
std::filesystem::path resolve_page_path(const std::string& path,
                                        const std::filesystem::path& app_data_dir);

// The entries of a folder, sorted by name: [{name, isDirectory, isFile, isSymlink}], the
// kinds of the entries themselves (a link is not followed); an entry that is or links to a
// regular file also has its `size` and `modified` (milliseconds since 1970). `steps` is ticked
// after each entry.
Result<json> read_dir_entries(const std::filesystem::path& dir, FolderSteps& steps);

// Copies a regular file into a new file that takes the target's place once complete: whatever
// stands at the target (a file, a link) is replaced, never written through, and stays as it was
// when the copy fails. A file is not copied onto itself. `steps` is ticked after each block read
// and written.
Status copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to,
                         FolderSteps& steps);

// Removes a file or an empty folder, or with `recursive` a folder and everything below it.
Status remove_path(const std::filesystem::path& path, bool recursive);

// Makes a folder; with `recursive` also its missing parents, and an existing folder is no
// error.
Status make_dir(const std::filesystem::path& path, bool recursive);

bool path_exists(const std::filesystem::path& path);

}  // namespace zc::shell
