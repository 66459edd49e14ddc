#include "platform/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "platform/app_dirs.h"
#include "platform/fd_write.h"
#include "platform/process.h"

namespace zc::platform {
namespace {}  // namespace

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

Status replace_executable(const std::filesystem::path& target, std::string_view bytes) {
  struct stat current {};
  if (::stat(target.c_str(), &current) != 0) {
    return error_text(fmt::format("cannot read {}: {}", target.string(), os_error_text(errno)));
  }
  std::string temp =
      (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    return error_text(
        fmt::format("cannot create a file next to {}: {}", target.string(), os_error_text(errno)));
  }
  int error = write_all(fd, bytes);
  if (error == 0 && ::fchmod(fd, current.st_mode & 07777) != 0) {
    error = errno;
  }
  if (error == 0 && ::fsync(fd) != 0) {
    error = errno;
  }
  if (::close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlink(temp.c_str());
    return error_text(fmt::format("cannot replace {}: {}", target.string(), os_error_text(error)));
  }
  return ok_status();
}

}  // namespace zc::platform
