#include "support/test_log.h"

#include <fstream>
#include <sstream>

#include "init_log.h"
#include "support/temp_dir.h"

namespace zc::test {

const std::filesystem::path& test_log_file() {
  static const TempDir work;  // removed when the test program ends
  static const std::filesystem::path file = [] {
    const std::filesystem::path& work_dir = work.path();
    std::filesystem::create_directories(work_dir / "logs");
    auto current = work_dir / "logs" / (executable_stem() + "_rCURRENT.log");
    std::ofstream(current) << kPreStartMarker;
    init_logging(work_dir.string());
    return current;
  }();
  return file;
}

std::string read_test_log() {
  std::ifstream in(test_log_file());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace zc::test
