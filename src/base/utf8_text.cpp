/*
 * Checks, repairs, trims and cuts UTF-8 text, and converts other charsets to UTF-8 through iconv.
 * Most functions walk the text with valid_sequence, which reports either a valid length or how
 * many bytes to skip, so each step moves forward even on broken input. The trimming and
 * first_chars functions return views into the caller's text, which must outlive them.
 */
#include "base/utf8_text.h"

#include <iconv.h>
#include <strings.h>

#include <cerrno>
#include <cstdint>

namespace zc {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid sequence at text[i], or 0 with `invalid` set to the length of the
// maximal invalid subpart that starts there.
std::size_t valid_sequence(std::string_view text, std::size_t i, std::size_t& invalid) {
  // Past the end this gives -1, which lies below every allowed range, so a truncated sequence
  // fails like a wrong byte. Callers must pass i inside the text, as -1 for the first byte would
  // count as ASCII.
  auto at = [&](std::size_t k) -> int {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : -1;
  };
  int b = at(i);
  if (b < 0x80) {
    return 1;
  }
  int lo = 0x80;
  int hi = 0xBF;
  std::size_t need = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    // The second byte has a narrower range after some leads: E0 and F0 exclude overlong forms, ED
    // excludes surrogates, and F4 excludes code points above U+10FFFF.
    lo = b == 0xE0 ? 0xA0 : 0x80;
    hi = b == 0xED ? 0x9F : 0xBF;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    lo = b == 0xF0 ? 0x90 : 0x80;
    hi = b == 0xF4 ? 0x8F : 0xBF;
  } else {
    invalid = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    int c = at(i + k);
    if (c < lo || c > hi) {
      // The k bytes before the bad one form the invalid part. In E2 82 41 the third byte fails at
      // k = 2, so utf8_lossy writes one U+FFFD and then reads 41 as "A".
      invalid = k;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

// The length of the white-space character that starts at text[i], or 0 when there is none.
std::size_t space_length_at(std::string_view text, std::size_t i) {
  auto cp_at = [&](std::size_t len) -> std::uint32_t {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if (len == 1)
      return byte(0);
    if (len == 2)
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
  };
  std::size_t invalid = 0;
  std::size_t len = valid_sequence(text, i, invalid);
  // The white-space characters tested below all fit in three bytes, and cp_at handles no longer
  // form.
  if (len == 0 || len > 3) {
    return 0;
  }
  std::uint32_t cp = cp_at(len);
  bool space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
               cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
               cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? len : 0;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t invalid = 0;
    std::size_t len = valid_sequence(bytes, i, invalid);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      i += invalid;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t invalid = 0;
    std::size_t len = valid_sequence(bytes, i, invalid);
    if (len == 0) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string_view trim_unicode_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the first byte of the last code point.
    std::size_t first = end - 1;
    // Goes back over at most three continuation bytes, the most a sequence can have.
    while (first > 0 && (static_cast<unsigned char>(text[first]) & 0xC0) == 0x80 &&
           end - first < 4) {
      --first;
    }
    std::size_t len = space_length_at(text, first);
    // The character must end exactly at `end`. In 20 80 the blank is valid but a stray byte
    // follows it, so trimming stops.
    if (len == 0 || first + len != end) {
      break;
    }
    end = first;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t len = space_length_at(text, start);
    if (len == 0) {
      break;
    }
    start += len;
  }
  return trim_unicode_space_end(text.substr(start));
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) {
    std::size_t invalid = 0;
    std::size_t len = valid_sequence(text, end, invalid);
    // An invalid part counts as one character, matching the single U+FFFD that utf8_lossy would
    // make of it.
    end += len > 0 ? len : invalid;
  }
  return text.substr(0, end);
}

std::string cut_chars(std::string_view text, std::size_t count) {
  std::string_view head = first_chars(text, count);
  return head.size() == text.size() ? std::string(text) : std::string(head) + "...";
}

std::optional<std::string> decode_lossy(std::string_view bytes, const std::string& charset) {
  // UTF-8 skips iconv, so a broken sequence gets one U+FFFD per invalid part instead of one per
  // byte.
  if (strcasecmp(charset.c_str(), "utf-8") == 0 || strcasecmp(charset.c_str(), "utf8") == 0) {
    return utf8_lossy(bytes);
  }
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return std::nullopt;
  }
  std::string out;
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dest = buffer;
    std::size_t dest_left = sizeof buffer;
    std::size_t r = iconv(cd, &in, &in_left, &dest, &dest_left);
    // Whatever was converted before a failure is kept, and goes out ahead of the replacement
    // character.
    out.append(buffer, static_cast<std::size_t>(dest - buffer));
    // E2BIG only means the buffer is full; iconv has advanced `in`, so the next round continues
    // with the buffer emptied.
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      // An invalid or truncated sequence: replace one byte and go on after it.
      out.append(kReplacement);
      ++in;
      --in_left;
      // Returns the converter to its initial shift state, so decoding after the skipped byte
      // starts afresh.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

}  // namespace zc
