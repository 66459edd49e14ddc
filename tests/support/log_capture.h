#pragma once
// Reading back what the process log wrote during a test. The first capture starts the log in
// a temporary folder that is removed when the process ends.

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
