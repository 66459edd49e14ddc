#include "support/small_disk.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zc::test {

SmallDisk::SmallDisk(std::size_t bytes) {
  std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    failure_ = std::string("cannot mount a small file system: ") + std::strerror(errno);
  }
}

SmallDisk::~SmallDisk() {
  if (mounted_) {
    ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
}

}  // namespace zc::test
