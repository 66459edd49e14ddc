#include "local/log_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/utf8_text.h"

namespace zc {
namespace {

// The part of the name after its last dot; a name whose only dot leads has none.
bool has_log_extension(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    return false;
  }
  std::string_view ext = std::string_view(name).substr(dot + 1);
  return ext.size() == 3 && (ext[0] | 0x20) == 'l' && (ext[1] | 0x20) == 'o' &&
         (ext[2] | 0x20) == 'g';
}

class ReadFile {
 public:
  explicit ReadFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  ~ReadFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> read_file_tail(const std::filesystem::path& path) {
  // Opening does not wait for a FIFO's writer; only a regular file is read.
  ReadFile file(path);
  struct stat info {};
  if (file.fd() < 0 || ::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  auto length = static_cast<std::uint64_t>(info.st_size);
  off_t start = length >= kLogTailBytes ? static_cast<off_t>(length - kLogTailBytes) : 0;
  if (::lseek(file.fd(), start, SEEK_SET) < 0) {
    return std::nullopt;
  }
  // To the end of the file as it is now, which may have grown since.
  std::string bytes;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  std::string text = utf8_lossy(bytes);
  if (length > kLogTailBytes) {
    if (std::size_t line_feed = text.find('\n'); line_feed != std::string::npos) {
      text.erase(0, line_feed + 1);
    }
  }
  return text;
}

std::optional<std::string> read_log_tail_in(const std::filesystem::path& logs_dir) {
  std::error_code error;
  std::filesystem::directory_iterator entries(logs_dir, error);
  if (error) {
    return std::nullopt;
  }
  std::optional<std::filesystem::path> newest;
  std::filesystem::file_time_type newest_time;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) {
      break;
    }
    if (!has_log_extension(it->path().filename().string())) {
      continue;
    }
    std::error_code unreadable;
    auto time = it->last_write_time(unreadable);
    if (unreadable) {
      continue;
    }
    // A later entry of the same age wins.
    if (!newest || time >= newest_time) {
      newest = it->path();
      newest_time = time;
    }
  }
  if (!newest) {
    return std::nullopt;
  }
  return read_file_tail(*newest);
}

std::optional<std::string> read_latest_log_tail() {
  const char* work_dir = std::getenv("TAURI_APP_WORK_DIR");
  if (work_dir == nullptr || !is_valid_utf8(work_dir)) {
    return std::nullopt;
  }
  return read_log_tail_in(std::filesystem::path(work_dir) / "logs");
}

}  // namespace zc
