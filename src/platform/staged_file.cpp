#include "platform/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "platform/fd_write.h"
#include "platform/process.h"

namespace zc::platform {

Result<StagedFile> StagedFile::create(const std::filesystem::path& target) {
  std::random_device seed;
  std::mt19937_64 draw(seed());
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    auto path = target.parent_path() / fmt::format(".{}.{:016x}.part{}", target.filename().string(),
                                                   draw(), target.extension().string());
    // 0666 so that the finished file gets the modes the umask allows, as a new file would.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      return StagedFile(target, std::move(path), fd);
    }
    error = errno;
  }
  return error_text(os_error_text(error));
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      fd_(other.fd_),
      placed_(other.placed_) {
  other.fd_ = -1;
  other.placed_ = true;
}

StagedFile::~StagedFile() {
  close_fd();
  if (!placed_) {
    ::unlink(path_.c_str());
  }
}

void StagedFile::close_fd() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int StagedFile::write(std::string_view data) {
  return write_all(fd_, data);
}

int StagedFile::copy_mode_from(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    return errno;
  }
  return ::fchmod(fd_, info.st_mode & 07777) == 0 ? 0 : errno;
}

int StagedFile::finish() {
  int error = ::fsync(fd_) == 0 ? 0 : errno;
  if (::close(fd_) != 0 && error == 0) {
    error = errno;
  }
  fd_ = -1;
  return error;
}

int StagedFile::replace_target() {
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    return errno;
  }
  placed_ = true;
  return 0;
}

}  // namespace zc::platform
