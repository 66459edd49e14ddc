#pragma once
// What the system tells about a process of a test.

#include <sys/types.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <string>

namespace zc::test {

// Whether the process has ended (gone, or a zombie waiting for its parent).
inline bool process_ended(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
}

}  // namespace zc::test
