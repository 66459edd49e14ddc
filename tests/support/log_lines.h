#pragma once
// Looking up lines of the test log.

#include <string>
#include <string_view>

#include "support/test_log.h"

namespace zc::test {

// The first whole line of `log` that contains `text`, without its line end; empty when none.
inline std::string log_line_with(const std::string& log, std::string_view text) {
  auto at = log.find(text);
  if (at == std::string::npos) {
    return {};
  }
  auto begin = log.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  auto end = log.find('\n', at);
  return log.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The part of the test log written after the object was made (starting the log if needed).
class LogSince {
 public:
  LogSince() : offset_(read_test_log().size()) {}
  std::string text() const { return read_test_log().substr(offset_); }

 private:
  std::size_t offset_;
};

}  // namespace zc::test
