#pragma once
// Named text settings of the back end in "{TAURI_APP_WORK_DIR}/data/app_state.json", read and
// written through to the file on every call under one process-wide lock.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zc {

using AppState = std::map<std::string, std::string>;

// The value of TAURI_APP_WORK_DIR when it is set and valid UTF-8.
std::optional<std::filesystem::path> work_dir_variable();

// The file's path, or "TAURI_APP_WORK_DIR is not set".
Result<std::filesystem::path> app_state_path();

// The map held by the file; empty when it is missing, unreadable or not a JSON object of
// texts (the last logged as a warning).
AppState read_app_state(const std::filesystem::path& path);

// The key's value; nothing when the variable is unset, the file unreadable or the key absent.
std::optional<std::string> storage_get(std::string_view key);

// Whether the file sets `key` to "true", or may: the key's value when the file reads as a JSON
// object of texts; else, where any member of that key in its bytes has the value "true", the
// bare word true, or a value that the file's end cuts off; and whenever a file is there that
// does not read whole (one larger than kMaxLocalFileBytes, say). For a switch that must hold
// even in a file that a hand edit or a crash has spoiled.
bool storage_may_be_true(std::string_view key);

// Stores the key, replacing the file through "app_state.json.tmp" and a rename.
Status storage_set(std::string_view key, std::string_view value);

}  // namespace zc
