#include "support/log_capture.h"

#include <fstream>
#include <iterator>

#include "support/test_log.h"

namespace zc::test {

LogCapture::LogCapture() : file_(test_log_file()), start_(std::filesystem::file_size(file_)) {}

std::string LogCapture::text() const {
  std::ifstream in(file_, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(start_));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zc::test
