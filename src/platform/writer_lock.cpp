#include "platform/writer_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace zc::platform {
namespace {

std::atomic<LockStep> lock_step{&::flock};

// Whether `name` still names the file open at `fd`.
bool still_named(int dir, const char* name, int fd) {
  struct stat named {};
  struct stat open {};
  return ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

}  // namespace

LockStep set_lock_step(LockStep step) {
  return lock_step.exchange(step);
}

bool hold_new_file(int dir, const char* name, int fd) {
  if (lock_step.load()(fd, LOCK_EX | LOCK_NB) == 0) {
    return still_named(dir, name, fd);
  }
  // EWOULDBLOCK: a sweep holds it and is about to remove it.
  return errno != EWOULDBLOCK;
}

void remove_if_abandoned(int dir, const char* name) {
  int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      lock_step.load()(fd, LOCK_EX | LOCK_NB) == 0) {
    ::unlinkat(dir, name, 0);
  }
  ::close(fd);
}

bool held_by_writer(int dir, const char* name) {
  int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  struct stat info {};
  bool held = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
              lock_step.load()(fd, LOCK_SH | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

}  // namespace zc::platform
