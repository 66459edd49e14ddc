/*
 * Stores the app state as one JSON object of texts in a file under the work folder. Each get or
 * set takes the process-wide lock, finds the path from the environment and reads the file afresh,
 * as nothing is cached between calls; a set then replaces the whole file. storage_may_be_true
 * leans towards yes: when the file does not parse, it searches the raw text for the key instead of
 * taking the switch as off.
 */
#include "local/storage.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/json_text.h"
#include "base/log.h"
#include "base/utf8_text.h"
#include "local/whole_file.h"

namespace zc {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast::storage";

// Spans the read and the write in storage_set, so that two sets of different keys do not undo each
// other.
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
      // A single value of another type rejects the whole map, a plain true included.
      return invalid_type(value, "a string");
    }
    state[key] = value.get<std::string>();
  }
  return state;
}

// The map that the file's bytes hold; nothing when they are not UTF-8 or not a JSON object of
// texts (the latter logged as a warning).
std::optional<AppState> read_app_state_text(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) {
    return std::nullopt;
  }
  auto state = parse_app_state(bytes);
  if (!state) {
    LOG_WARN("Ignoring unreadable app state file: {}", state.error());
    return std::nullopt;
  }
  return std::move(state).value();
}

// Whether a member `key` in `text` has the value "true" or true, or one cut off by the end.
bool member_may_be_true(std::string_view text, std::string_view key) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto skip_space = [&](std::string_view rest) {
    // When only white space is left, find_first_not_of gives npos; the min turns that into the
    // size, since substr throws for a start past the end.
    return rest.substr(std::min(rest.find_first_not_of(kSpace), rest.size()));
  };
  const std::string quoted = fmt::format("\"{}\"", key);
  for (auto at = text.find(quoted); at != std::string_view::npos; at = text.find(quoted, at + 1)) {
    std::string_view rest = skip_space(text.substr(at + quoted.size()));
    // The text ends right after the key, so its value is unknown and counts as possibly true.
    if (rest.empty()) {
      return true;
    }
    if (!rest.starts_with(':')) {
      // The quoted text was not followed by a colon, so it was a value, not a member name; a later
      // match may still be one.
      continue;
    }
    rest = skip_space(rest.substr(1));
    for (std::string_view yes : {std::string_view("\"true\""), std::string_view("true")}) {
      // The second test catches a cut-off value: for `"key": "tr` the rest is `"tr`, a prefix of
      // `"true"`, and an empty rest matches too. A rest of `"fa` matches neither.
      if (rest.starts_with(yes) || yes.starts_with(rest)) {
        return true;
      }
    }
  }
  return false;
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

// Takes no lock itself; the callers here hold it. A missing file and unusable content both come
// out as an empty map.
AppState read_app_state(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) {
    return {};
  }
  return read_app_state_text(*bytes).value_or(AppState{});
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

bool storage_may_be_true(std::string_view key) {
  std::lock_guard lock(g_storage_lock);
  auto path = app_state_path();
  if (!path) {
    return false;
  }
  auto bytes = read_whole_file(*path);
  if (!bytes) {
    // Only a missing file holds no switch; one that does not read (too large, say) may.
    std::error_code ec;
    return std::filesystem::status(*path, ec).type() != std::filesystem::file_type::not_found;
  }
  // A file that parses gives the exact answer, and only the text "true" counts. One holding a bare
  // true fails the parse and is left to the text search below.
  if (auto state = read_app_state_text(*bytes)) {
    auto found = state->find(std::string(key));
    return found != state->end() && found->second == "true";
  }
  return member_may_be_true(*bytes, key);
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
    // dump throws when the key or value is not UTF-8; the file is then left as it was.
    return error_text(e.what());
  }
  return replace_json_file(*path, text);
}

}  // namespace zc
