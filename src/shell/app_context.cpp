#include "shell/app_context.h"

#include <regex>
#include <stdexcept>

#include "shell/window_icon.h"

namespace zc::shell {
namespace {

using nlohmann::json;

// A semantic version "MAJOR.MINOR.PATCH" with an optional pre-release part; answers its
// display form.
std::string parse_version(const std::string& text) {
  static const std::regex kSemver(
      R"((0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?)");
  if (!std::regex_match(text, kSemver)) {
    throw std::invalid_argument("the configured version is not a semantic version: " + text);
  }
  return text;
}

WindowConfig read_window(const json& entry) {
  WindowConfig w;
  w.label = entry.at("label").get<std::string>();
  w.create = entry.value("create", w.create);
  w.url = entry.at("url").get<std::string>();
  w.title = entry.value("title", w.title);
  w.width = entry.at("width").get<int>();
  w.height = entry.at("height").get<int>();
  w.min_width = entry.value("minWidth", w.min_width);
  w.min_height = entry.value("minHeight", w.min_height);
  w.maximized = entry.value("maximized", w.maximized);
  w.visible = entry.value("visible", w.visible);
  w.decorations = entry.value("decorations", w.decorations);
  w.resizable = entry.value("resizable", w.resizable);
  w.fullscreen = entry.value("fullscreen", w.fullscreen);
  w.focus = entry.value("focus", w.focus);
  w.always_on_top = entry.value("alwaysOnTop", w.always_on_top);
  w.skip_taskbar = entry.value("skipTaskbar", w.skip_taskbar);
  w.drag_drop = entry.value("dragDropEnabled", w.drag_drop);
  w.zoom_hotkeys = entry.value("zoomHotkeysEnabled", w.zoom_hotkeys);
  return w;
}

}  // namespace

AppContext read_app_context(std::string_view app_config, std::string_view capabilities,
                            AssetTable assets) {
  json config = json::parse(app_config);
  AppContext context;
  context.product_name = config.at("productName").get<std::string>();
  context.version = parse_version(config.at("version").get<std::string>());
  context.identifier = config.at("identifier").get<std::string>();
  context.package_name = config.at("packageName").get<std::string>();
  for (const json& entry : config.at("windows")) {
    context.windows.push_back(read_window(entry));
  }
  context.asset_scope =
      config.at("security").at("assetProtocol").at("scope").get<std::vector<std::string>>();
  context.updater = config.at("updater");
  context.capabilities = read_capabilities(json::parse(capabilities));
  context.assets = assets;
  return context;
}

AppContext build_app_context(AssetTable assets) {
  AppContext context = read_app_context(app_config_text(), capabilities_text(), assets);
  context.window_icon = window_icon_rgba();
  return context;
}

const WindowConfig* find_window(const AppContext& context, std::string_view label) {
  for (const WindowConfig& window : context.windows) {
    if (window.label == label) {
      return &window;
    }
  }
  return nullptr;
}

}  // namespace zc::shell
