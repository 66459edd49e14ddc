#include "platform/process_info.h"

#include <cerrno>

namespace zc::platform {

std::filesystem::path executable_path() {
  // glibc keeps argv[0] as given at start-up.
  return std::filesystem::path(program_invocation_name);
}

}  // namespace zc::platform
