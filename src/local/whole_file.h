#pragma once
// Reading a file whole, and replacing one whole so that a reader never sees it half-written.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zc {

// The bytes of a regular file, or the system's error text.
Result<std::string> read_whole_file(const std::filesystem::path& path);

enum class MissingFolder { make, fail };

// Writes `bytes` to the file of the same name with the extension "json.tmp" and renames it over
// `target`, after creating the file's folder with its missing parents unless `missing` is fail.
// Whatever stands at the temporary name is removed first and the temporary file made anew, so
// that a link there is never written through. The system's error text on failure; `target` is
// then unchanged.
Status replace_json_file(const std::filesystem::path& target, std::string_view bytes,
                         MissingFolder missing = MissingFolder::make);

}  // namespace zc
