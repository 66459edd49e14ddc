#include "shell/application.h"

#include <glib-unix.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/window_thread.h"
#include "local/init_log.h"
#include "platform/app_dirs.h"
#include "platform/process_info.h"
#include "platform/self_update.h"
#include "shell/asset_scheme.h"
#include "shell/display_loss.h"
#include "shell/gcallback.h"
#include "shell/main_thread.h"
#include "shell/shell_window.h"
#include "shell/window_icon.h"

namespace zc::shell {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast";

// The arguments and working folder of this launch, as a later launch hands them over.
SecondLaunch this_launch() {
  SecondLaunch launch;
  launch.args = platform::launch_arguments();
  std::error_code error;
  launch.cwd = std::filesystem::current_path(error).string();
  return launch;
}

// Takes every window of the process off the screen at once, dialogs and menus too.
void hide_all_windows() {
  GList* windows = gtk_window_list_toplevels();
  g_list_foreach(windows, reinterpret_cast<GFunc>(g_object_ref), nullptr);
  for (GList* at = windows; at != nullptr; at = at->next) {
    gtk_widget_hide(GTK_WIDGET(at->data));
  }
  g_list_free_full(windows, g_object_unref);
  gdk_display_flush(gdk_display_get_default());
}

// A modal error box with the reason a start cannot go on, until the user closes it.
void show_refusal(const std::string& product, const std::string& reason) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s cannot start", product.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", reason.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), product.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace

void ShellHandle::emit(std::string_view event, const json& payload) {
  shell_.events().emit(std::string(event), payload);
}

std::string ShellHandle::version() const {
  return shell_.context().version;
}

std::filesystem::path ShellHandle::data_dir() const {
  return platform::app_data_dir();
}

Result<std::filesystem::path> ShellHandle::executable() const {
  return shell_.executable();
}

UpdaterSettings ShellHandle::updater_settings() const {
  const nlohmann::json& updater = shell_.context().updater;
  UpdaterSettings settings;
  if (auto endpoints = updater.find("endpoints");
      endpoints != updater.end() && endpoints->is_array() && !endpoints->empty()) {
    settings.endpoint = endpoints->front().get<std::string>();
  }
  settings.public_key = updater.value("pubkey", std::string());
  return settings;
}

void ShellHandle::restart() {
  shell_.restart();
}

bool automation_requested() {
  const char* flag = std::getenv("ZEPHYRCAST_AUTOMATION");
  return flag != nullptr && std::string_view(flag) == "1";
}

Shell::Shell(ShellBuilder builder, AppContext context)
    : builder_(std::move(builder)),
      context_(std::move(context)),
      executable_(platform::running_executable()) {}

Shell::~Shell() {
  windows_.clear();
  if (web_context_ != nullptr) {
    g_object_unref(web_context_);
  }
  if (icon_ != nullptr) {
    g_object_unref(icon_);
  }
}

WebKitWebContext* Shell::web_context() {
  if (web_context_ != nullptr) {
    return web_context_;
  }
  // Fixed folders, so that the page's storage lasts from one run to the next.
  std::filesystem::path base = platform::app_data_dir() / "webview";
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(),
                                      "base-cache-directory", (base / "cache").c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  register_asset_scheme(web_context_, context_.assets);
  if (automation_requested()) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(
        web_context_, "automation-started",
        as_callback(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
          auto* shell = static_cast<Shell*>(data);
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, shell->context().product_name.c_str());
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(
              session, "create-web-view",
              as_callback(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                ShellWindow* main = static_cast<Shell*>(data)->window("main");
                return main != nullptr ? main->view() : nullptr;
              }),
              data);
        }),
        this);
  }
  return web_context_;
}

Result<ShellWindow*> Shell::create_window(const WindowConfig& config) {
  if (windows_.count(config.label) != 0) {
    return error_text(fmt::format("a window labelled {} already exists", config.label));
  }
  std::optional<WindowState> saved;
  if (auto it = saved_states_.find(config.label); it != saved_states_.end()) {
    saved = it->second;
  }
  WebViewSetup setup{web_context(), media_->base_url(), automation_requested()};
  auto window = std::make_unique<ShellWindow>(*this, config, setup, saved);
  ShellWindow* created = window.get();
  if (icon_ != nullptr) {
    gtk_window_set_icon(created->gtk(), icon_);
  }
  windows_.emplace(config.label, std::move(window));
  events_.attach(created->view());
  return created;
}

ShellWindow* Shell::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

void Shell::save_window_state() {
  if (builder_.window_state_flags == 0 || windows_.empty()) {
    return;
  }
  WindowStates states = saved_states_;
  for (const auto& [label, window] : windows_) {
    states[label] = window->state();
  }
  if (auto written = write_window_states(state_file_, states, builder_.window_state_flags);
      !written) {
    LOG_WARN("Failed to save the window state: {}", written.error());
  }
}

void Shell::stop_work() {
  LOG_INFO("Ending: stopping the running work");
  ending_since_ = std::chrono::steady_clock::now();
  if (instance_) {
    instance_->stop_accepting();
  }
  if (builder_.stop_work) {
    builder_.stop_work(handle_);
  }
}

bool Shell::winding_down() const {
  constexpr auto kWindDownBound = std::chrono::seconds(10);
  bool running = builder_.work_running && builder_.work_running();
  if (running && std::chrono::steady_clock::now() - *ending_since_ < kWindDownBound) {
    return true;
  }
  if (running) {
    LOG_WARN("Ending with work still winding down");
  }
  return false;
}

void Shell::exit(int code) {
  if (ending_since_) {
    return;
  }
  exit_code_ = code;
  // The state as the user left the windows; the wind-down may wait, but not on the screen.
  save_window_state();
  hide_all_windows();
  stop_work();
  g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        if (static_cast<Shell*>(data)->winding_down()) {
          return G_SOURCE_CONTINUE;
        }
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      this);
}

void Shell::release_and_close() {
  instance_.reset();
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) {
    return;
  }
  windows_.clear();
  if (web_context_ != nullptr) {
    g_object_unref(std::exchange(web_context_, nullptr));
  }
  close_display(display);
}

void Shell::refuse_start(const std::string& reason) {
  if (gdk_display_get_default() != nullptr) {
    show_refusal(context_.product_name, reason);
  }
  release_and_close();
}

void Shell::end_at_setup_error(const std::string& text) {
  PanicInfo info = describe_panic(std::make_exception_ptr(Panic(text)));
  log_panic(info);
  std::fprintf(stderr, "fatal set-up error at %s: %s\n", info.location.c_str(),
               info.payload.c_str());
  std::fflush(stderr);
  refuse_start(info.payload);
  _exit(101);
}

void Shell::end_without_display() {
  LOG_ERROR("The connection to the display was lost");
  if (!ending_since_) {
    stop_work();
  }
  while (winding_down()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  instance_.reset();
}

void Shell::end_on_signal() {
  if (ending_since_) {
    // Ending at once would leave the stopped work's staged outputs behind; the bound of the
    // wind-down already ends the program.
    LOG_INFO("A signal while the program ends: the work still winds down");
    return;
  }
  LOG_INFO("Ending on a signal");
  exit(0);
}

void Shell::restart() {
  auto released = std::make_shared<std::promise<void>>();
  auto release = [this, released] {
    save_window_state();
    // The main loop runs on until this process ends: the windows stay, off the screen.
    hide_all_windows();
    instance_.reset();
    released->set_value();
  };
  if (g_main_context_is_owner(g_main_context_default())) {
    release();
  } else {
    post_to_main(release);
    if (released->get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      LOG_WARN("The main thread did not release the single-instance guard in time");
    }
  }
  Result<int> child =
      executable_ ? platform::start_again(*executable_) : error_text(executable_.error());
  if (!child) {
    LOG_ERROR("Failed to restart: {}", child.error());
    _exit(1);
  }
  LOG_INFO("Restarting as process {}", *child);
  _exit(0);
}

Result<int> Shell::run() {
  mark_window_thread();
  if (!gtk_init_check(nullptr, nullptr)) {
    return error_text("Failed to initialise GTK: cannot open the display");
  }
  on_display_loss(gdk_display_get_default(), [this] { end_without_display(); });
  // The main window and every dialog show the application's icon.
  icon_ = window_icon_pixbuf(context_.window_icon);
  if (icon_ != nullptr) {
    gtk_window_set_default_icon(icon_);
  }
  auto guard = SingleInstance::acquire(
      instance_dir(context_.identifier), this_launch(),
      [this](const SecondLaunch& launch) { builder_.on_second_instance(handle_, launch); });
  if (!guard) {
    return error_text(fmt::format("Failed to take the single-instance guard: {}", guard.error()));
  }
  if (*guard == nullptr) {
    return 0;  // the running instance has been told
  }
  instance_ = std::move(guard).value();

  state_file_ = platform::app_data_dir() / builder_.window_state_file;
  saved_states_ = read_window_states(state_file_, builder_.window_state_flags);

  auto media = MediaServer::start({context_.asset_scope, std::string(kPageOrigin)});
  if (!media) {
    return std::move(media).take_error();
  }
  media_ = std::move(media).value();

  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          static_cast<Shell*>(data)->end_on_signal();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* shell = static_cast<Shell*>(data);
        if (auto status = shell->builder_.setup(shell->handle_); !status) {
          shell->end_at_setup_error(status.error());
        }
        return G_SOURCE_REMOVE;
      },
      this);
  gtk_main();
  release_and_close();
  return exit_code_;
}

}  // namespace zc::shell
