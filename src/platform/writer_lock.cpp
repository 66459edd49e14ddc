#include "platform/writer_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/unique_fd.h"

namespace zc::platform {
namespace {

std::atomic<LockStep> lock_step{&::flock};

// `name` in `dir` opened, never through a link, when it is a regular file; closed otherwise.
UniqueFd open_regular(int dir, const char* name) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (fd.get() >= 0 && (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))) {
    return UniqueFd();
  }
  return fd;
}

}  // namespace

bool still_named(int dir, const char* name, int fd) {
  struct stat named {};
  struct stat open {};
  return ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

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

int remove_if_abandoned(int dir, const char* name) {
  UniqueFd fd = open_regular(dir, name);
  if (fd.get() < 0 || lock_step.load()(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
      ::unlinkat(dir, name, 0) == 0) {
    return 0;
  }
  // Gone meanwhile: another sweep removed it.
  return errno == ENOENT ? 0 : errno;
}

bool held_by_writer(int dir, const char* name) {
  UniqueFd fd = open_regular(dir, name);
  return fd.get() >= 0 && lock_step.load()(fd.get(), LOCK_SH | LOCK_NB) != 0;
}

}  // namespace zc::platform
