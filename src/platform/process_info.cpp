#include "platform/process_info.h"

#include <cerrno>
#include <fstream>
#include <iterator>

namespace zc::platform {

std::filesystem::path executable_path() {
  // glibc keeps argv[0] as given at start-up.
  return std::filesystem::path(program_invocation_name);
}

std::vector<std::string> launch_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all(std::istreambuf_iterator<char>(in), {});
  std::vector<std::string> args;
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) {
      end = all.size();
    }
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace zc::platform
