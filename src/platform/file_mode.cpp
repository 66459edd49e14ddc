#include "platform/file_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zc::platform {

namespace {

// Sets `mode` on the path itself when it is of the kind that `is_kind` tells. The descriptor
// names the entry without reading it, so that one without its read bit is reached too, and a
// link is the link itself; the mode is set on what the descriptor names, through its entry in
// /proc, since fchmod refuses such a descriptor.
Status set_mode(const std::filesystem::path& path, mode_t mode, bool (*is_kind)(mode_t),
                const char* not_kind) {
  int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return error_text(fmt::format("Failed to open {}: {}", path.string(), std::strerror(errno)));
  }
  struct stat st {};
  Status result = ok_status();
  if (fstat(fd, &st) != 0) {
    result = error_text(fmt::format("Failed to read {}: {}", path.string(), std::strerror(errno)));
  } else if (!is_kind(st.st_mode)) {
    result = error_text(fmt::format("{}: {}", not_kind, path.string()));
  } else if (chmod(fmt::format("/proc/self/fd/{}", fd).c_str(), mode) != 0) {
    result = error_text(
        fmt::format("Failed to set permissions of {}: {}", path.string(), std::strerror(errno)));
  }
  close(fd);
  return result;
}

}  // namespace

Status set_executable(const std::filesystem::path& file) {
  return set_mode(
      file, 0755, [](mode_t m) { return S_ISREG(m); }, "Not a regular file");
}

Status set_private_folder(const std::filesystem::path& folder) {
  return set_mode(
      folder, 0700, [](mode_t m) { return S_ISDIR(m); }, "Not a folder");
}

void clear_owner_bits_of_umask() {
  mode_t mask = umask(0);
  umask(mask & ~S_IRWXU);
}

}  // namespace zc::platform
