#pragma once
// The work folder's part of the process: the environment that publishes it and the helper
// programs' folder, and the sub-folders the application keeps there.

#include <array>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zc::shell {

// The folder of the videos the page imports.
inline constexpr std::string_view kSourceFolder = "SrcVideos";

// The folder that renders go to unless the user chose another.
inline constexpr std::string_view kOutputFolder = "OutputVideos";

// The work sub-folders, created in this order.
inline constexpr std::array<std::string_view, 6> kWorkFolders = {
    "bin", "logs", "tmp", kSourceFolder, kOutputFolder, "data"};

// "{work_dir without trailing separators}/ffmpeg/bin".
std::string helper_bin_dir(std::string_view work_dir);

// The new PATH: the helper folder in front of the previous value, joined by the platform's
// list separator; just the folder when there was no previous value.
std::string prefixed_path(std::string_view folder, std::string_view previous);

// Sets TAURI_APP_WORK_DIR to the work folder and puts the helper folder in front of PATH (a
// PATH that is unset or not valid UTF-8 counts as empty). Panics when the environment
// cannot be set.
void init_process_env(const std::string& work_dir);

// Creates the sub-folders of kWorkFolders in order, with missing parents; the first failure
// ends it with the operating system's error. The work folder and its sub-folders are made
// the user's alone (0700); a link in the place of one is not followed.
Status create_work_folders(const std::string& work_dir);

// Removes the staged files that writers cut off by the end of an earlier run left in the work
// sub-folders that the program writes to; files that a writer still holds stay.
void remove_abandoned_staged_files_in_work_folders(const std::string& work_dir);

}  // namespace zc::shell
