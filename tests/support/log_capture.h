#pragma once
// Reading back what the test program's log (support/test_log.h) wrote during a test.

#include <cstdint>
#include <filesystem>
#include <string>

namespace zc::test {

class LogCapture {
 public:
  LogCapture();
  // The log lines written since this capture was made.
  std::string text() const;

 private:
  std::filesystem::path file_;
  std::uintmax_t start_ = 0;
};

}  // namespace zc::test
