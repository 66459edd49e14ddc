/*
 * Uses up the process's descriptors under a lowered limit, and gives them back on release.
 */
#include "support/descriptors_out.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iterator>

namespace zc::test {

DescriptorsOut::DescriptorsOut(int spare) {
  if (getrlimit(RLIMIT_NOFILE, &limit_) != 0) {
    return;
  }
  auto open_now =
      static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
  rlimit lowered = limit_;
  lowered.rlim_cur = open_now + static_cast<rlim_t>(spare);
  lowered_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  if (!lowered_) {
    return;
  }
  for (int fd = 0; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    taken_.push_back(fd);
  }
  // errno is still that of the open that ended the loop; only the process's own limit counts.
  out_ = errno == EMFILE;
}

DescriptorsOut::~DescriptorsOut() {
  release();
}

// A second call, as from the destructor, does nothing: the list is empty and lowered_ is false.
void DescriptorsOut::release() {
  for (int fd : taken_) {
    close(fd);
  }
  taken_.clear();
  if (lowered_) {
    setrlimit(RLIMIT_NOFILE, &limit_);
    lowered_ = false;
  }
}

}  // namespace zc::test
