/*
 * Names the package that suits the architecture this build was compiled for, finds the running
 * program's own file through procfs, and launches an executable as a separate process. The
 * functions share no state; the path that running_executable answers is of the kind start_again
 * takes.
 */
#include "platform/self_update.h"

#include <spawn.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/app_dirs.h"
#include "platform/process.h"
#include "platform/process_info.h"

namespace zc::platform {

std::string update_target() {
#if defined(__x86_64__)
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#else
#error "unknown processor architecture"
#endif
  return fmt::format("{}-{}", kPlatformName, arch);
}

Result<std::filesystem::path> running_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return error_text(fmt::format("cannot find the running executable: {}", error.message()));
  }
  return path;
}

Result<int> start_again(const std::filesystem::path& executable) {
  std::vector<std::string> args = launch_arguments();
  // Without recorded arguments the path itself becomes argv[0], so the new program still gets a
  // name.
  if (args.empty()) {
    args.push_back(executable.string());
  }
  std::vector<char*> argv;
  for (std::string& arg : args) {
    // These pointers lead into the strings of `args`, which must stay unchanged until posix_spawn
    // has returned.
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t child = 0;
  // posix_spawn answers the error number itself, so `failed` is described below, not errno.
  int failed = posix_spawn(&child, executable.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (failed != 0) {
    return error_text(
        fmt::format("cannot start {}: {}", executable.string(), os_error_text(failed)));
  }
  return static_cast<int>(child);
}

}  // namespace zc::platform
