#include "local/storage.h"

#include <cstdlib>
#include <mutex>

#include "base/json_text.h"
#include "base/log.h"
#include "base/utf8_text.h"
#include "local/whole_file.h"

namespace zc {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast::storage";

std::mutex g_storage_lock;

Result<AppState> parse_app_state(std::string_view text) {
  auto parsed = parse_json_document(text, DuplicateKeys::last_wins);
  if (!parsed) {
    return std::move(parsed).take_error();
  }
  if (!parsed->is_object()) {
    return invalid_type(*parsed, "a map");
  }
  AppState state;
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_string()) {
      return invalid_type(value, "a string");
    }
    state[key] = value.get<std::string>();
  }
  return state;
}

}  // namespace

std::optional<std::filesystem::path> work_dir_variable() {
  const char* work_dir = std::getenv("TAURI_APP_WORK_DIR");
  if (work_dir == nullptr || !is_valid_utf8(work_dir)) {
    return std::nullopt;
  }
  return std::filesystem::path(work_dir);
}

Result<std::filesystem::path> app_state_path() {
  auto work_dir = work_dir_variable();
  if (!work_dir) {
    return error_text("TAURI_APP_WORK_DIR is not set");
  }
  return *work_dir / "data" / "app_state.json";
}

AppState read_app_state(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes || !is_valid_utf8(*bytes)) {
    return {};
  }
  auto state = parse_app_state(*bytes);
  if (!state) {
    LOG_WARN("Ignoring unreadable app state file: {}", state.error());
    return {};
  }
  return std::move(state).value();
}

std::optional<std::string> storage_get(std::string_view key) {
  std::lock_guard lock(g_storage_lock);
  auto path = app_state_path();
  if (!path) {
    return std::nullopt;
  }
  AppState state = read_app_state(*path);
  auto found = state.find(std::string(key));
  if (found == state.end()) {
    return std::nullopt;
  }
  return found->second;
}

Status storage_set(std::string_view key, std::string_view value) {
  std::lock_guard lock(g_storage_lock);
  auto path = app_state_path();
  if (!path) {
    return std::move(path).take_error();
  }
  AppState state = read_app_state(*path);
  state[std::string(key)] = std::string(value);
  std::string text;
  try {
    text = json(state).dump(2);
  } catch (const json::exception& e) {
    return error_text(e.what());
  }
  return replace_json_file(*path, text);
}

}  // namespace zc
