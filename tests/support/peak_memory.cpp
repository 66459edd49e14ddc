#include "support/peak_memory.h"

#include <fstream>
#include <string>

#include "support/helper_programs.h"

namespace zc::test {

std::uint64_t peak_memory() {
  for (const std::string& line : read_file_lines("/proc/self/status")) {
    if (line.starts_with("VmHWM:")) {
      return std::stoull(line.substr(6)) * 1024;
    }
  }
  return 0;
}

void reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace zc::test
