#include "utf8_text.h"

#include <cstdint>

namespace zc {
namespace {

// The length of the valid sequence starting at `i`, or 0 with `invalid` set to the length of
// the maximal subpart that has to be replaced (at least 1).
std::size_t valid_sequence_at(std::string_view s, std::size_t i, std::size_t& invalid) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t lead = byte(i);
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    invalid = 1;
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    std::uint8_t min = k == 1 ? low : 0x80;
    std::uint8_t max = k == 1 ? high : 0xBF;
    if (i + k >= s.size() || byte(i + k) < min || byte(i + k) > max) {
      invalid = k;
      return 0;
    }
  }
  return length;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t invalid = 0;
    std::size_t length = valid_sequence_at(bytes, i, invalid);
    if (length > 0) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      i += invalid;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t invalid = 0;
    std::size_t length = valid_sequence_at(bytes, i, invalid);
    if (length == 0) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace zc
