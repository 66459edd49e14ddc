#pragma once
// What the system tells about a process of a test.

#include <sys/types.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace zc::test {

// The process's state letter ('R', 'S', 'Z' for a zombie waiting for its parent, ...), or none
// once the process is gone.
inline std::optional<char> process_state(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) {
    return std::nullopt;
  }
  return text[close + 2];
}

// Whether the process has ended (gone, or a zombie waiting for its parent).
inline bool process_ended(pid_t pid) {
  auto state = process_state(pid);
  return !state || *state == 'Z';
}

}  // namespace zc::test
