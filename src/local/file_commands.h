#pragma once
// The small file and folder commands of the page, and the check that a helper program is
// installed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.h"
#include "base/json_read.h"
#include "base/result.h"

namespace zc {

class FolderSteps;

// One element of the answer of read_directory.
struct DirectoryEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
};
// Its keys in the order name, path, is_dir.
nlohmann::ordered_json directory_entry_json(const DirectoryEntry& entry);

// The most that the entries of one archive may hold together: far above the helper programs.
inline constexpr std::uint64_t kMaxExtractedBytes = std::uint64_t{1} << 30;

// Extracts every entry of the zip archive `zip_path` below `dest_dir`. Each file is written
// to a temporary name and renamed over its target once its data and checksum are complete.
// An archive whose entries list more than `max_bytes` together is refused before anything is
// written, and an entry whose data passes the size it lists is refused there. What is not a
// regular file is refused at once. Temporary files that killed extractions left in the
// folders written to are removed; once the program is ending the extraction stops. `steps` is
// ticked after each block read and written.
Status extract_zip(const std::string& zip_path, const std::string& dest_dir, FolderSteps& steps,
                   std::uint64_t max_bytes = kMaxExtractedBytes);

// One level of `path`, in the order the system lists it, `steps` ticked after each entry. An
// entry whose name is not UTF-8 is left out: the page could not hand such a name back
// unchanged.
Result<std::vector<DirectoryEntry>> list_directory(const std::string& path, FolderSteps& steps);

// One warning for a listing of `dir` that left out `count` such entries; nothing for none.
void log_names_left_out(std::string_view dir, std::size_t count);

// The path of a helper program: {data dir}/ffmpeg/bin/{program}{executable suffix}.
std::filesystem::path helper_program_path(const std::filesystem::path& data_dir,
                                          std::string_view program);

// Succeeds when the helper program is installed; otherwise logs and fails with
// "{program} binary not found at: {path}".
Status resolve_binary(AppHandle& app, std::string_view program);

// Command bodies; those with steps run as calls on a folder that the page names.
Result<json> get_uid(AppHandle& app);
Result<json> open_dir(AppHandle& app, FolderSteps& steps, const std::string& path);
Result<json> unzip_file(AppHandle& app, FolderSteps& steps, const std::string& zip_path,
                        const std::string& dest_dir);
Result<json> read_directory(AppHandle& app, FolderSteps& steps, const std::string& path);
Result<json> check_file_exists(AppHandle& app, FolderSteps& steps, const std::string& path);
// Sets the execute bits of a regular file below the work folder; `path` may be relative to it.
Result<json> grant_permission(AppHandle& app, FolderSteps& steps, const std::string& path);
// The folder of the file that grant_permission is given (a relative path is below the work
// folder).
std::filesystem::path grant_folder(AppHandle& app, const std::string& path);

}  // namespace zc
