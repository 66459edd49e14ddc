#pragma once
// UTF-8 text helpers: lossy decoding of raw bytes and trimming of Unicode white space.

#include <string>
#include <string_view>

namespace zc {

// The bytes as valid UTF-8: each maximal invalid subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The text without the Unicode White_Space characters at both ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace zc
