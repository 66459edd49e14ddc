#include "shell/window_state.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/json_text.h"
#include "local/whole_file.h"

namespace zc::shell {
namespace {

// A whole number that T holds; any other value counts as unreadable.
template <class T>
std::optional<T> number(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number_integer()) {
    return std::nullopt;
  }
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::nullopt;
    }
    return static_cast<T>(value);
  }
  auto value = it->get<std::int64_t>();
  if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
    return std::nullopt;
  }
  return static_cast<T>(value);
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

bool title_bar_on(const ScreenArea& screen, WindowState::Position at, WindowState::Size size) {
  std::int64_t shown =
      std::min(std::int64_t{at.x} + size.width, std::int64_t{screen.x} + screen.width) -
      std::max(at.x, screen.x);
  return at.y >= screen.y &&
         std::int64_t{at.y} + kTitleBarHeight <= std::int64_t{screen.y} + screen.height &&
         shown >= std::min(size.width, kTitleBarGrip);
}

// How far the title bar is from the screen, squared; 0 where they meet.
std::int64_t distance(const ScreenArea& screen, WindowState::Position at, WindowState::Size size) {
  auto gap = [](std::int64_t start, std::int64_t end, std::int64_t from, std::int64_t to) {
    return start > to ? start - to : from > end ? from - end : 0;
  };
  std::int64_t dx =
      gap(at.x, std::int64_t{at.x} + size.width, screen.x, std::int64_t{screen.x} + screen.width);
  std::int64_t dy = gap(at.y, std::int64_t{at.y} + kTitleBarHeight, screen.y,
                        std::int64_t{screen.y} + screen.height);
  return dx * dx + dy * dy;
}

}  // namespace

WindowState::Position placed_on_screen(WindowState::Position position, WindowState::Size size,
                                       const std::vector<ScreenArea>& screens) {
  const ScreenArea* nearest = nullptr;
  for (const ScreenArea& screen : screens) {
    if (title_bar_on(screen, position, size)) {
      return position;
    }
    if (nearest == nullptr ||
        distance(screen, position, size) < distance(*nearest, position, size)) {
      nearest = &screen;
    }
  }
  if (nearest == nullptr) {
    return position;
  }
  auto onto = [](int at, int length, int start, int room) {
    return std::max(start, std::min(at, start + room - length));
  };
  return {onto(position.x, size.width, nearest->x, nearest->width),
          onto(position.y, size.height, nearest->y, nearest->height)};
}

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
