#include "platform/file_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zc::platform {

Status set_executable(const std::filesystem::path& file) {
  int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return error_text(fmt::format("Failed to open {}: {}", file.string(), std::strerror(errno)));
  }
  struct stat st {};
  Status result = ok_status();
  if (fstat(fd, &st) != 0) {
    result = error_text(fmt::format("Failed to read {}: {}", file.string(), std::strerror(errno)));
  } else if (!S_ISREG(st.st_mode)) {
    result = error_text(fmt::format("Not a regular file: {}", file.string()));
  } else if (fchmod(fd, 0755) != 0) {
    result = error_text(
        fmt::format("Failed to set permissions of {}: {}", file.string(), std::strerror(errno)));
  }
  close(fd);
  return result;
}

}  // namespace zc::platform
