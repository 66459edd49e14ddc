#include "local/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/fd_write.h"

namespace zc {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast";

ErrorText errno_text() {
  return error_text(std::strerror(errno));
}

ErrorText too_large(const std::filesystem::path& path) {
  LOG_WARN("Ignoring {}: it is larger than {} bytes", path.string(), kMaxLocalFileBytes);
  return error_text(fmt::format("File is larger than {} bytes", kMaxLocalFileBytes));
}

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  // Without blocking: a FIFO or a device in the file's place is not waited for, only refused.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return errno_text();
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ErrorText error = S_ISREG(info.st_mode) ? errno_text() : error_text("Not a regular file");
    close(fd);
    return error;
  }
  if (static_cast<std::uint64_t>(info.st_size) > kMaxLocalFileBytes) {
    close(fd);
    return too_large(path);
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      ErrorText error = errno_text();
      close(fd);
      return error;
    }
    if (n == 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxLocalFileBytes) {  // it grew while it was read
      close(fd);
      return too_large(path);
    }
  }
  close(fd);
  return bytes;
}

Status replace_json_file(const std::filesystem::path& target, std::string_view bytes,
                         MissingFolder missing, NewFileMode mode) {
  std::error_code ec;
  if (missing == MissingFolder::make && target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) {
      return error_text(ec.message());
    }
  }
  std::filesystem::path temp = target;
  temp.replace_extension("json.tmp");
  if (unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return errno_text();
  }
  bool private_file = mode == NewFileMode::private_file;
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                private_file ? 0600 : 0666);
  if (fd < 0) {
    return errno_text();
  }
  // The umask may have narrowed the bits given at the creation: they are set whole. A partial
  // file, as a full disk leaves it, goes with the failure.
  int failed = private_file && fchmod(fd, 0600) != 0 ? errno : platform::write_all(fd, bytes);
  if (failed != 0) {
    close(fd);
    unlink(temp.c_str());
    return error_text(std::strerror(failed));
  }
  if (close(fd) != 0) {
    ErrorText error = errno_text();
    unlink(temp.c_str());
    return error;
  }
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    return errno_text();
  }
  return ok_status();
}

}  // namespace zc
