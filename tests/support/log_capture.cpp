#include "support/log_capture.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "init_log.h"
#include "support/temp_dir.h"

namespace zc::test {
namespace {

std::filesystem::path start_log() {
  static const TempDir kDir;  // removed when the process ends
  init_logging(kDir.path().string());
  for (const auto& entry : std::filesystem::directory_iterator(kDir.path() / "logs")) {
    return entry.path();
  }
  throw std::runtime_error("the log wrote no file");
}

}  // namespace

LogCapture::LogCapture() {
  static const std::filesystem::path kFile = start_log();
  file_ = kFile;
  start_ = std::filesystem::file_size(file_);
}

std::string LogCapture::text() const {
  std::ifstream in(file_, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(start_));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zc::test
