#include "shell/main_window.h"

#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/log.h"
#include "local/init_log.h"
#include "shell/accelerator_keys.h"
#include "shell/main_thread.h"
#include "shell/shell_window.h"

namespace zc::shell {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast::main_window";

}  // namespace

std::string watchdog_warning(std::chrono::seconds delay) {
  return fmt::format("Frontend did not show the main window within {}; showing it", delay);
}

void main_window_watchdog(Shell& shell, std::string label) {
  std::this_thread::sleep_for(kWatchdogDelay);
  post_to_main([&shell, label = std::move(label)] {
    ShellWindow* window = shell.window(label);
    if (window == nullptr || window->is_visible()) {
      return;
    }
    LOG_WARN("{}", watchdog_warning(kWatchdogDelay));
    window->show();
  });
}

Status create_main_window(ShellHandle& app) {
  Shell& shell = app.shell();
  const WindowConfig* entry = find_window(shell.context(), "main");
  if (entry == nullptr) {
    return error_text("window not found");
  }
  auto window = shell.create_window(WindowConfig(*entry));
  if (!window) {
    return std::move(window).take_error();
  }
  // The view's routine runs later on the main thread, once the hook has returned.
  WebKitWebView* view = (*window)->view();
  post_to_main([view] { disable_browser_accelerator_keys(view); });
  try {
    std::thread(main_window_watchdog, std::ref(shell), (*window)->label()).detach();
  } catch (const std::system_error& e) {
    throw Panic(fmt::format("failed to spawn the watchdog thread: {}", e.what()));
  }
  return ok_status();
}

}  // namespace zc::shell
