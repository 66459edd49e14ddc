#include "support/private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace zc::test {
namespace {

namespace fs = std::filesystem;

// errno as a status.
Status failed(const std::string& what) {
  return error_text(what + ": " + std::strerror(errno));
}

// Moves this process into a mount namespace of its own whose mounts propagate nowhere; answers
// 0 or the errno of the failure.
int enter_own_mount_namespace() {
  bool entered = ::unshare(CLONE_NEWNS) == 0 &&
                 ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return entered ? 0 : errno;
}

std::string refusal_text(int error) {
  return std::string("cannot have mounts of its own: ") + std::strerror(error);
}

}  // namespace

std::optional<std::string> private_mounts_refused() {
  pid_t child = ::fork();
  if (child == 0) {
    ::_exit(enter_own_mount_namespace());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) {
    return std::string("cannot start a child: ") + std::strerror(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return std::nullopt;
  }
  return WIFEXITED(status) ? refusal_text(WEXITSTATUS(status)) : "its probe was killed";
}

PrivateMounts::PrivateMounts() : entered_(ok_status()) {
  if (int error = enter_own_mount_namespace(); error != 0) {
    entered_ = error_text(refusal_text(error));
  }
}

PrivateMounts::~PrivateMounts() {
  for (auto point = points_.rbegin(); point != points_.rend(); ++point) {
    ::umount2(point->c_str(), MNT_DETACH);
  }
}

Status PrivateMounts::tmpfs(const fs::path& point) {
  if (::mount("tmpfs", point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) {
    return failed("cannot mount a tmpfs at " + point.string());
  }
  points_.push_back(point);
  return ok_status();
}

Status PrivateMounts::read_only_bind(const fs::path& folder) {
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return failed("cannot bind " + folder.string());
  }
  points_.push_back(folder);
  if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return failed("cannot make the bind of " + folder.string() + " read-only");
  }
  return ok_status();
}

std::optional<int> kernel_mount_id(const fs::path& path) {
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::optional<int> id;
  for (std::string line; std::getline(info, line);) {
    if (line.starts_with("mnt_id:")) {
      id = std::stoi(line.substr(line.find_first_not_of(" \t", 7)));
    }
  }
  ::close(fd);
  return id;
}

}  // namespace zc::test
