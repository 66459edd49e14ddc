#pragma once
// Turning bytes of unknown encoding into UTF-8 text.

#include <string>
#include <string_view>

namespace zc {

// The bytes with each invalid sequence (each maximal invalid subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

}  // namespace zc
