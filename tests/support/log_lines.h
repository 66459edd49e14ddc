#pragma once
// Looking up lines of the test log.

#include <string>
#include <string_view>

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

}  // namespace zc::test
