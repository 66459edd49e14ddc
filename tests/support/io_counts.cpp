#include "support/io_counts.h"

#include <string>

#include "support/helper_programs.h"

namespace zc::test {

IoCounts io_counts() {
  IoCounts counts;
  for (const std::string& line : read_file_lines("/proc/self/io")) {
    if (line.starts_with("rchar: ")) {
      counts.read = std::stoull(line.substr(7));
    } else if (line.starts_with("wchar: ")) {
      counts.written = std::stoull(line.substr(7));
    }
  }
  return counts;
}

}  // namespace zc::test
