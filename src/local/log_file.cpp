#include "local/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/fd_write.h"

namespace zc {
namespace fs = std::filesystem;

namespace {

std::string rotation_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &local);
  return buf;
}

// Rotated names sort by age: the stamp is fixed-width and "_NN" sorts after ".log".
void delete_surplus(fs::path dir, std::string prefix, std::string current, std::size_t keep) {
  std::vector<fs::path> rotated;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".log") && name != current) {
      rotated.push_back(entry.path());
    }
  }
  if (rotated.size() <= keep) {
    return;
  }
  std::sort(rotated.begin(), rotated.end());
  for (std::size_t i = 0; i + keep < rotated.size(); ++i) {
    fs::remove(rotated[i], ec);
  }
}

}  // namespace

RotatingLogFile::RotatingLogFile(fs::path dir, std::string stem, std::uint64_t limit,
                                 std::size_t keep, Clock clock)
    : dir_(std::move(dir)),
      stem_(std::move(stem)),
      limit_(limit),
      keep_(keep),
      clock_(std::move(clock)) {
  fs::create_directories(dir_);
  if (!fs::is_directory(dir_)) {
    throw std::system_error(std::make_error_code(std::errc::not_a_directory), dir_.string());
  }
  // The log tells what the user works on: it is the user's alone.
  if (::chmod(dir_.c_str(), kLogFolderMode) != 0) {
    std::fprintf(stderr, "log: cannot make %s private: %s\n", dir_.c_str(), std::strerror(errno));
  }
  if (int error = open_current(); error != 0) {
    if (error != EACCES && error != EPERM) {
      throw std::system_error(error, std::generic_category(), current_path().string());
    }
    // Ours but not writable, and it could not be set aside: the lines go to standard error.
    notice_ = fmt::format("The log file {} could not be opened ({}); logging to standard error",
                          current_path().string(), std::strerror(error));
    std::fprintf(stderr, "log: %s\n", notice_->c_str());
    open_failed_ = true;
  }
}

RotatingLogFile::~RotatingLogFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

fs::path RotatingLogFile::current_path() const {
  return dir_ / (stem_ + "_rCURRENT.log");
}

namespace {

// Whether the entry is a regular file owned by this process's user: such a file is the log
// itself and is kept whatever happens to its opening.
bool own_regular_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

// The current file is appended to when it is a regular file of ours; anything else at its name
// (a link, a FIFO, another user's file) is replaced by a new file, so that no line is written
// through it. When our own file cannot be opened, it is kept and the error returned.
int RotatingLogFile::open_current() {
  const fs::path path = current_path();
  // The file gets its mode whatever the umask made of it: one made unwritable would be set
  // aside at every start.
  auto adopt = [this](int fd, std::uint64_t size) {
    ::fchmod(fd, kLogFileMode);
    fd_ = fd;
    size_ = size;
    return 0;
  };
  struct stat st {};
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  int open_error = errno;
  if (fd >= 0) {
    if (::fstat(fd, &st) == 0 && own_regular_file(st)) {
      return adopt(fd, static_cast<std::uint64_t>(st.st_size));
    }
    ::close(fd);
  } else if (::lstat(path.c_str(), &st) == 0 && own_regular_file(st)) {
    // A file of ours that we may not write (made read-only, say) is kept as a rotated file and
    // the log goes on in a new one.
    fs::path kept;
    if ((open_error != EACCES && open_error != EPERM) || rename_current(kept)) {
      return open_error;
    }
    notice_ = fmt::format("The log file {} could not be opened ({}); it is kept as {}",
                          path.string(), std::strerror(open_error), kept.filename().string());
    std::fprintf(stderr, "log: %s\n", notice_->c_str());
    delete_surplus_later();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return errno;
  }
  fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
              kLogFileMode);
  if (fd < 0) {
    return errno;
  }
  return adopt(fd, 0);
}

// Gives the current file a rotated name; the error of the rename, if any.
std::error_code RotatingLogFile::rename_current(fs::path& target) const {
  std::string base = stem_ + "_r" + rotation_stamp();
  target = dir_ / (base + ".log");
  std::error_code ec;
  for (int n = 1; fs::exists(target, ec); ++n) {
    target = dir_ / fmt::format("{}_{:02}.log", base, n);
  }
  fs::rename(current_path(), target, ec);
  return ec;
}

void RotatingLogFile::rotate() {
  fs::path target;
  if (std::error_code ec = rename_current(target)) {
    // Lines go on to the current file until a later attempt succeeds.
    retry_at_ = clock_() + kLogRotateRetry;
    std::fprintf(stderr, "log: cannot rotate %s: %s\n", current_path().c_str(),
                 ec.message().c_str());
    return;
  }
  retry_at_.reset();
  ::close(fd_);
  fd_ = -1;
  reopen();
  delete_surplus_later();
}

void RotatingLogFile::delete_surplus_later() const {
  std::thread(delete_surplus, dir_, stem_ + "_r", current_path().filename().string(), keep_)
      .detach();
}

// Opens the current file again after it was lost; lines go to standard error meanwhile.
void RotatingLogFile::reopen() {
  int error = open_current();
  if (error != 0 && !open_failed_) {
    std::fprintf(stderr, "log: cannot open %s: %s; writing to standard error\n",
                 current_path().c_str(), std::strerror(error));
  }
  open_failed_ = error != 0;
}

void RotatingLogFile::write(std::string_view line) {
  if (fd_ < 0) {
    reopen();
  }
  if (fd_ < 0) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  if (size_ > limit_ && (!retry_at_ || clock_() >= *retry_at_)) {
    rotate();
  }
  if (int error = platform::write_all(fd_, line); error != 0) {
    std::fprintf(stderr, "log: cannot write %s: %s\n", current_path().c_str(),
                 std::strerror(error));
    return;
  }
  size_ += line.size();
}

}  // namespace zc
