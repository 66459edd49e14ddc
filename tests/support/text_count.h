#pragma once
// Counting the places of a part in a text.

#include <cstddef>
#include <string>
#include <string_view>

namespace zc::test {

// How often `part` occurs in `text`, overlapping places included.
inline std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace zc::test
