#include "unicode_text.h"

#include <iconv.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>

namespace zc {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the code point that starts at `pos` of valid UTF-8 and returns its length.
std::size_t decode_at(std::string_view text, std::size_t pos, char32_t& out) {
  auto b = static_cast<unsigned char>(text[pos]);
  std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
  for (std::size_t i = 1; i < length && pos + i < text.size(); ++i) {
    c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  out = c;
  return length;
}

// The start of the code point that ends just before `end`.
std::size_t previous_start(std::string_view text, std::size_t end) {
  std::size_t pos = end - 1;
  while (pos > 0 && is_continuation(static_cast<unsigned char>(text[pos]))) {
    --pos;
  }
  return pos;
}

// Checks the UTF-8 sequence that starts at `pos`: sets `length` to the length its first byte
// announces (0 for a byte that starts none) and returns how many of its bytes are valid, so
// that a result equal to `length` is a whole valid sequence, and otherwise the invalid
// prefix to replace with one U+FFFD.
std::size_t utf8_sequence(std::string_view text, std::size_t pos, std::size_t& length) {
  auto b = static_cast<unsigned char>(text[pos]);
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b < 0x80) {
    length = 1;
    return 1;
  }
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    low = b == 0xE0 ? 0xA0 : 0x80;
    high = b == 0xED ? 0x9F : 0xBF;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    low = b == 0xF0 ? 0x90 : 0x80;
    high = b == 0xF4 ? 0x8F : 0xBF;
  } else {
    length = 0;
    return 1;
  }
  std::size_t valid = 1;
  while (valid < length && pos + valid < text.size()) {
    auto c = static_cast<unsigned char>(text[pos + valid]);
    if (c < low || c > high) {
      break;
    }
    low = 0x80;
    high = 0xBF;
    ++valid;
  }
  return valid;
}

class Iconv {
 public:
  explicit Iconv(const std::string& from) : cd_(iconv_open("UTF-8", from.c_str())) {}
  ~Iconv() {
    if (ok()) {
      iconv_close(cd_);
    }
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

std::string_view trim_unicode_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = previous_start(text, end);
    char32_t c = 0;
    decode_at(text, start, c);
    if (!is_white_space(c)) {
      break;
    }
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    std::size_t length = decode_at(text, begin, c);
    if (!is_white_space(c)) {
      break;
    }
    begin += length;
  }
  return trim_unicode_space_end(text.substr(begin));
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    char32_t c = 0;
    pos += decode_at(text, pos, c);
  }
  return text.substr(0, std::min(pos, text.size()));
}

std::optional<std::string> decode_lossy(std::string_view bytes, const std::string& charset) {
  if (strcasecmp(charset.c_str(), "utf-8") == 0 || strcasecmp(charset.c_str(), "utf8") == 0) {
    return utf8_lossy(bytes);
  }
  Iconv cd(charset);
  if (!cd.ok()) {
    return std::nullopt;
  }
  std::string out;
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dest = buffer;
    std::size_t dest_left = sizeof buffer;
    std::size_t r = iconv(cd.get(), &in, &in_left, &dest, &dest_left);
    out.append(buffer, static_cast<std::size_t>(dest - buffer));
    if (r != static_cast<std::size_t>(-1) || errno == E2BIG) {
      continue;
    }
    // An invalid or truncated sequence: replace one byte and go on from the next.
    out += kReplacement;
    ++in;
    --in_left;
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t length = 0;
    std::size_t valid = utf8_sequence(bytes, pos, length);
    if (valid == length) {
      out.append(bytes.substr(pos, length));
    } else {
      out += kReplacement;
    }
    pos += valid == length ? length : std::max<std::size_t>(valid, 1);
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t length = 0;
    if (utf8_sequence(bytes, pos, length) != length) {
      return false;
    }
    pos += length;
  }
  return true;
}

}  // namespace zc
