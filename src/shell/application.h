#pragma once
// The desktop shell over GTK 3 and WebKitGTK: the application with its event loop, the
// windows built from the configuration, the command bridge, the event bus, the page's origin
// and the media server.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "base/app_handle.h"
#include "base/result.h"
#include "dispatcher.h"
#include "shell/app_context.h"
#include "shell/event_bus.h"
#include "shell/media_server.h"
#include "shell/single_instance.h"
#include "shell/window_state.h"

namespace zc::shell {

class Shell;
class ShellWindow;

// The application handle that the shell hands to the back end.
class ShellHandle final : public AppHandle {
 public:
  explicit ShellHandle(Shell& shell) : shell_(shell) {}
  void emit(std::string_view event, const json& payload) override;
  std::string version() const override;
  std::filesystem::path data_dir() const override;
  UpdaterSettings updater_settings() const override;
  Result<std::filesystem::path> executable() const override;
  [[noreturn]] void restart() override;
  Shell& shell() { return shell_; }

 private:
  Shell& shell_;
};

// What run_application gives the shell before it is built, in the order of registration.
struct ShellBuilder {
  // Single-instance guard: called on the main thread for every later launch.
  std::function<void(ShellHandle&, const SecondLaunch&)> on_second_instance;
  // Window-state persistence: file name in the application-data folder and the state flags.
  std::string window_state_file;
  unsigned window_state_flags = 0;
  // The handler of the program's own commands; false when it has no such command.
  std::function<bool(CommandCall, AppHandle&)> command_handler;
  // Runs once when the event loop is ready; an error is fatal.
  std::function<Status(ShellHandle&)> setup;
  // When the program is to end, on the main thread: stops the program's work.
  std::function<void(AppHandle&)> stop_work;
  // Whether stopped work is still winding down; the program ends once it is not, or after a
  // bound.
  std::function<bool()> work_running;
};

class Shell {
 public:
  Shell(ShellBuilder builder, AppContext context);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  const AppContext& context() const { return context_; }
  ShellHandle& handle() { return handle_; }
  EventBus& events() { return events_; }
  bool handle_command(CommandCall call) {
    return builder_.command_handler(std::move(call), handle_);
  }

  // Builds a window and its web view from a configuration entry; hidden unless the entry
  // says visible.
  Result<ShellWindow*> create_window(const WindowConfig& config);
  // The window with this label, or null.
  ShellWindow* window(std::string_view label);

  // Every way out of the program: saves the window state, takes every window off the screen
  // and stops taking later launches at once, then stops the work and ends the event loop once
  // the work has wound down, or after a bound; run() then releases the single-instance guard,
  // closes the display and answers `code`. A later call while the work winds down changes
  // nothing.
  void exit(int code);
  // Whether the program ends: no window comes back on the screen then.
  bool ending() const { return ending_since_.has_value(); }

  // Shows why the start cannot go on in a dialog until the user closes it, where the display
  // is open; then releases the single-instance guard and closes the display.
  void refuse_start(const std::string& reason);

  // The running executable as found when the shell was built, before an update could
  // replace it.
  const Result<std::filesystem::path>& executable() const { return executable_; }

  // Saves the window state, takes every window off the screen, releases the single-instance
  // guard, starts the executable anew with this launch's arguments and ends this process.
  // Callable from any thread.
  [[noreturn]] void restart();

  // Builds what needs the display and the single-instance guard, then runs the event loop.
  // Answers the exit code (0 at once when another instance was told), or an error when the
  // application cannot be built. Once it has answered, nothing may touch GTK: the display is
  // closed when it answers an exit code.
  Result<int> run();

 private:
  WebKitWebContext* web_context();
  void save_window_state();
  // SIGTERM, SIGINT and SIGHUP: exit(0); a signal while the program ends is logged only.
  void end_on_signal();
  // Logs the end, stops taking later launches and stops the work; the wind-down starts.
  void stop_work();
  // Releases the single-instance guard, destroys the windows and closes the display.
  void release_and_close();
  // A set-up error ends the program as a panic does: logged, told on standard error and in a
  // dialog, ending with code 101.
  [[noreturn]] void end_at_setup_error(const std::string& text);
  // Whether the stopped work still winds down within the bound; logs when the bound ends it.
  bool winding_down() const;
  // The display is gone and the event loop with it: stops the work, waits for it here and
  // releases the single-instance guard.
  void end_without_display();

  ShellBuilder builder_;
  AppContext context_;
  Result<std::filesystem::path> executable_;
  ShellHandle handle_{*this};
  EventBus events_;
  std::unique_ptr<SingleInstance> instance_;
  std::unique_ptr<MediaServer> media_;
  WebKitWebContext* web_context_ = nullptr;
  GdkPixbuf* icon_ = nullptr;  // over the context's window icon bytes
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows_;
  std::filesystem::path state_file_;
  WindowStates saved_states_;
  int exit_code_ = 0;
  std::optional<std::chrono::steady_clock::time_point> ending_since_;
};

// Whether the application was started for automation (ZEPHYRCAST_AUTOMATION=1).
bool automation_requested();

}  // namespace zc::shell
