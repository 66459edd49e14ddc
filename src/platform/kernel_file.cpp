#include "platform/kernel_file.h"

#include <fcntl.h>

#include <array>
#include <cerrno>

#include "platform/unique_fd.h"

namespace zc::platform {

std::string kernel_file_text(const std::string& file) {
  std::string text;
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return text;
  }
  std::array<char, 4096> buffer;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return text;
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace zc::platform
