// The program's entry: assembles the application on the shell and prepares the work folder
// once the event loop is ready.

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include <glib.h>

#include "base/async_runtime.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/program_end.h"
#include "dispatcher.h"
#include "engine/ffmpeg_batch.h"
#include "local/init_log.h"
#include "local/output_folders.h"
#include "platform/app_dirs.h"
#include "platform/file_mode.h"
#include "platform/mount_table.h"
#include "platform/process.h"
#include "platform/staged_file.h"
#include "service/request_util.h"
#include "service/telemetry.h"
#include "service/telemetry_upload.h"
#include "shell/app_context.h"
#include "shell/application.h"
#include "shell/main_window.h"
#include "shell/shell_window.h"
#include "shell/window_state.h"
#include "shell/work_dir.h"

namespace zc {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast";
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// A later launch only brings the running window up.
void on_second_instance(shell::ShellHandle& app, const shell::SecondLaunch& /*launch*/) {
  shell::ShellWindow* window = app.shell().window("main");
  if (window == nullptr) {
    return;
  }
  window->show();
  window->unminimize();
  window->focus();
}

Status setup_app(shell::ShellHandle& app) {
  std::string work_dir = platform::app_data_dir().string();
  if (!g_utf8_validate(work_dir.c_str(), static_cast<gssize>(work_dir.size()), nullptr)) {
    return error_text("The application-data directory is not valid Unicode");
  }
  shell::init_process_env(work_dir);
  try {
    init_logging(work_dir);
  } catch (const std::exception& e) {
    return error_text(e.what());
  }
  LOG_INFO("work_dir: {}", work_dir);
  if (auto made = shell::create_work_folders(work_dir); !made) {
    return made;
  }
  shell::remove_abandoned_staged_files_in_work_folders(work_dir);
  // What renders that an earlier run's end cut off left in the folders the user chose on local
  // disks goes too, beside the start: one slow to answer holds back neither the window nor the
  // other folders.
  post_output_folder_sweeps(work_dir, platform::this_process_mounts(), runtime::blocking_pool());
  set_app_version(app.version());
  // An update cut off mid-way leaves its staged file beside the executable.
  if (const auto& executable = app.executable()) {
    platform::remove_abandoned_staged_files(*executable);
  }
  init_telemetry();
  return shell::create_main_window(app);
}

// Builds the compiled configuration on a thread of its own with an 8 MiB stack.
shell::AppContext build_context_on_thread() {
  struct Job {
    std::optional<shell::AppContext> context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  int failed = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        try {
          job->context = shell::build_app_context(shell::embedded_asset_table());
        } catch (...) {
          job->context.reset();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (failed != 0) {
    throw Panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(failed));
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fputs("the generated application context panicked during creation\n", stderr);
    std::exit(101);
  }
  return std::move(*job.context);
}

}  // namespace

int run_application() {
  shell::ShellBuilder builder;
  builder.on_second_instance = on_second_instance;
  builder.window_state_file = shell::kWindowStateFile;
  builder.window_state_flags = shell::kSavedStateFlags;
  builder.command_handler = dispatch_command;
  builder.setup = setup_app;
  builder.stop_work = end_all_work;
  builder.work_running = jobs_running;
  shell::AppContext context = build_context_on_thread();

  shell::Shell app(std::move(builder), std::move(context));
  Result<int> ran = app.run();
  if (!ran) {
    std::fprintf(stderr, "Error: %s\n", quoted_debug_text(ran.error()).c_str());
    std::fflush(stderr);
    app.refuse_start(ran.error());
    return 1;
  }
  return *ran;
}

}  // namespace zc

int main() {
  // Before any thread starts: what WebKit and the helpers' extraction create stays writable.
  zc::platform::clear_owner_bits_of_umask();
  // Before the program opens a file: a failure is answered again by each start.
  (void)zc::platform::start_spawner();
  int code = zc::run_application();
  // Without the destructors of static objects: threads that stopped work left behind, some held
  // in the kernel by a folder that does not answer, still use them, and the web engine's would
  // touch the closed display. The log writes through to its file.
  std::fflush(nullptr);
  _exit(code);
}
