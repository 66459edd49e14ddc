#pragma once
// The tail of the newest log file, attached to support tickets.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zc {

inline constexpr std::uint64_t kLogTailBytes = 24'576;

// The tail of the newest "*.log" entry (extension compared without regard to ASCII case) of
// the folder "logs" in $TAURI_APP_WORK_DIR (unset or not UTF-8: none); none when anything
// fails.
std::optional<std::string> read_latest_log_tail();

// The same for a given log folder.
std::optional<std::string> read_log_tail_in(const std::filesystem::path& logs_dir);

// The last kLogTailBytes of the file as lossy UTF-8; when the file is longer, what precedes
// the first line feed of the tail is dropped. None for anything but a regular file.
std::optional<std::string> read_file_tail(const std::filesystem::path& file);

}  // namespace zc
