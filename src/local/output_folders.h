#pragma once
// The folders that renders stage their outputs in, on a record in the work folder, so that a
// start removes what renders cut off by the end of an earlier run left in any of them, in the
// folders the user chose as well as in the default one. The record is
// "{work_dir}/data/output_folders.json": a JSON array of the folders' paths, the most recently
// used first, each once, at most kMaxOutputFolders; the user's alone (0600). One process-wide
// lock orders its reads and writes.

#include <cstddef>
#include <filesystem>
#include <vector>

namespace zc {

inline constexpr std::size_t kMaxOutputFolders = 16;

// The record's path in `work_dir`.
std::filesystem::path output_folders_path(const std::filesystem::path& work_dir);

// Puts `folder` first on the record, before a render stages its output there; the oldest
// beyond kMaxOutputFolders go. The record is not written when `folder` leads it already, and
// its folder is not created. A failure is logged as a warning: the render goes on without it.
void record_output_folder(const std::filesystem::path& work_dir,
                          const std::filesystem::path& folder);

// The recorded folders, the most recent first; none when the record is missing, unreadable,
// larger than kMaxLocalFileBytes or not a JSON array of texts.
std::vector<std::filesystem::path> recorded_output_folders(const std::filesystem::path& work_dir);

// For a start: removes the abandoned staged files in each recorded folder, as a render's sweep
// does, and takes off the record the folders swept and those that are gone. A folder whose
// state the system does not tell (a network folder that does not answer, a loop of links) is
// logged as a warning and kept for the next start. Waits for nothing but the system's answers.
void remove_abandoned_staged_outputs(const std::filesystem::path& work_dir);

}  // namespace zc
