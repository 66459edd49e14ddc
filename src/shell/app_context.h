#pragma once
// The application context: the configuration compiled in from config/, the capability
// grants and the embedded page, built once at start-up and read-only afterwards.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/asset_table.h"
#include "shell/capabilities.h"

namespace zc::shell {

// One window entry of the configuration.
struct WindowConfig {
  std::string label;
  bool create = false;  // whether the shell creates it by itself at start
  std::string url;      // start page within the embedded page
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool fullscreen = false;
  bool focus = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
};

struct AppContext {
  std::string product_name;
  std::string version;  // display form, "1.7.2"
  std::string identifier;
  std::string package_name;
  std::vector<WindowConfig> windows;
  std::vector<std::string> asset_scope;  // glob patterns of the local files the page may load
  nlohmann::json updater;                // the self-updater's settings
  Capabilities capabilities;
  AssetTable assets;
  std::span<const std::uint8_t> window_icon;  // the default window icon's RGBA bytes
};

// The compiled-in texts of config/app.json and config/capabilities.json.
std::string_view app_config_text();
std::string_view capabilities_text();

// Builds the context from the compiled-in configuration; throws when a compiled constant
// does not parse.
AppContext build_app_context(AssetTable assets);

// Builds a context from configuration texts (the compiled-in ones, or others in tests).
AppContext read_app_context(std::string_view app_config, std::string_view capabilities,
                            AssetTable assets);

// The window entry with exactly this label, or null.
const WindowConfig* find_window(const AppContext& context, std::string_view label);

}  // namespace zc::shell
