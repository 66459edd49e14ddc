#include "support/test_log.h"

#include <fstream>
#include <iterator>

#include "local/init_log.h"
#include "support/temp_dir.h"

namespace zc::test {
namespace {

std::string read_from(const std::filesystem::path& file, std::uintmax_t start) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(start));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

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
  return read_from(test_log_file(), 0);
}

LogCapture::LogCapture() : file_(test_log_file()), start_(std::filesystem::file_size(file_)) {}

std::string LogCapture::text() const {
  return read_from(file_, start_);
}

std::string log_line_with(const std::string& log, std::string_view text) {
  auto at = log.find(text);
  if (at == std::string::npos) {
    return {};
  }
  auto begin = log.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  auto end = log.find('\n', at);
  return log.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

}  // namespace zc::test
