#pragma once
// The saved state of the windows, ".window-state.json" in the work folder: per window label
// the size, position, maximised and full-screen state, as far as the flags select them.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace zc::shell {

inline constexpr const char* kWindowStateFile = ".window-state.json";

enum WindowStateFlag : unsigned {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,
  kStateDecorations = 16,
  kStateFullscreen = 32,
};

// Size, position, maximised and full screen; never visibility or decorations.
inline constexpr unsigned kSavedStateFlags =
    kStateSize | kStatePosition | kStateMaximized | kStateFullscreen;

struct WindowState {
  struct Size {
    int width = 0;
    int height = 0;
  };
  struct Position {
    int x = 0;
    int y = 0;
  };
  std::optional<Size> size;  // of the window when neither maximised nor full screen
  std::optional<Position> position;
  std::optional<bool> maximized;
  std::optional<bool> fullscreen;
};

using WindowStates = std::map<std::string, WindowState>;

// A screen's area in the desktop's coordinates.
struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The page's title bar: the window's top strip, by which it is dragged; at least this much of
// its width is to be on a screen.
inline constexpr int kTitleBarHeight = 40;
inline constexpr int kTitleBarGrip = 100;

// Where a window of `size` saved at `position` is restored: there while its title bar is on one
// of `screens`; else moved onto the nearest screen (the first of equally near ones) as little
// as it takes to lie on it whole, or from its top left corner where it is larger.
WindowState::Position placed_on_screen(WindowState::Position position, WindowState::Size size,
                                       const std::vector<ScreenArea>& screens);

// The states in the file, each keeping only the parts that `flags` select; a file that is
// missing, unreadable or damaged counts as empty, and so does a record that is not an object.
WindowStates read_window_states(const std::filesystem::path& file, unsigned flags);

// Writes the parts selected by `flags` to "{file}.tmp" and renames it over the file
// (replace_json_file); the file's folder must exist.
Status write_window_states(const std::filesystem::path& file, const WindowStates& states,
                           unsigned flags);

}  // namespace zc::shell
