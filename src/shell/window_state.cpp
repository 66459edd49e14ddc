#include "shell/window_state.h"

#include <fmt/format.h>

#include "base/json_text.h"
#include "local/whole_file.h"

namespace zc::shell {
namespace {

template <class T>
std::optional<T> number(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number_integer()) {
    return std::nullopt;
  }
  return it->get<T>();
}

std::optional<bool> flag(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_boolean()) {
    return std::nullopt;
  }
  return it->get<bool>();
}

WindowState read_state(const json& record, unsigned flags) {
  WindowState state;
  auto width = number<int>(record, "width");
  auto height = number<int>(record, "height");
  if ((flags & kStateSize) && width && height && *width > 0 && *height > 0) {
    state.size = WindowState::Size{*width, *height};
  }
  auto x = number<int>(record, "x");
  auto y = number<int>(record, "y");
  if ((flags & kStatePosition) && x && y) {
    state.position = WindowState::Position{*x, *y};
  }
  if (flags & kStateMaximized) {
    state.maximized = flag(record, "maximized");
  }
  if (flags & kStateFullscreen) {
    state.fullscreen = flag(record, "fullscreen");
  }
  return state;
}

json write_state(const WindowState& state, unsigned flags) {
  json record = json::object();
  if ((flags & kStateSize) && state.size) {
    record["width"] = state.size->width;
    record["height"] = state.size->height;
  }
  if ((flags & kStatePosition) && state.position) {
    record["x"] = state.position->x;
    record["y"] = state.position->y;
  }
  if ((flags & kStateMaximized) && state.maximized) {
    record["maximized"] = *state.maximized;
  }
  if ((flags & kStateFullscreen) && state.fullscreen) {
    record["fullscreen"] = *state.fullscreen;
  }
  return record;
}

}  // namespace

WindowStates read_window_states(const std::filesystem::path& file, unsigned flags) {
  WindowStates states;
  auto text = read_whole_file(file);
  if (!text) {
    return states;
  }
  auto doc = parse_json_document(*text, DuplicateKeys::last_wins);
  if (!doc || !doc->is_object()) {
    return states;
  }
  for (const auto& [label, record] : doc->items()) {
    if (record.is_object()) {
      states[label] = read_state(record, flags);
    }
  }
  return states;
}

Status write_window_states(const std::filesystem::path& file, const WindowStates& states,
                           unsigned flags) {
  json doc = json::object();
  for (const auto& [label, state] : states) {
    doc[label] = write_state(state, flags);
  }
  if (auto written = replace_json_file(file, doc.dump(), MissingFolder::fail); !written) {
    return error_text(fmt::format("Failed to write {}: {}", file.string(), written.error()));
  }
  return ok_status();
}

}  // namespace zc::shell
