/*
 * Turns parsed JSON values into typed results or into error texts that name what was found and
 * what was expected. The readers check a value's stored type before they extract it, and on a
 * mismatch go through invalid_type, which calls describe_json_value. Strings in those texts are
 * cut by quoted_head and escaped by quoted_debug_text, which walks the bytes with next_code_point,
 * so malformed UTF-8 comes out as escapes. No state is kept between calls.
 */
#include "base/json_read.h"

#include <fmt/format.h>

#include "base/json_text.h"
#include "base/number_text.h"
#include "base/utf8_text.h"

namespace zc {
namespace {

// Decodes one UTF-8 sequence starting at text[i] and advances i; a byte that starts no
// complete, well-formed sequence decodes as itself.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = byte(i);
  // Counts the continuation bytes the lead byte promises. ASCII, stray continuation bytes (0x80 to
  // 0xBF) and 0xF8 upwards promise none and decode as themselves.
  std::size_t extra = b >= 0xF8 ? 0 : b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  if (extra == 0 || i + extra >= text.size()) {
    ++i;
    return b;
  }
  // The mask keeps the lead byte's payload: 5, 4 or 3 bits for 1, 2 or 3 extra bytes. For C3 A9,
  // 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives 0xE9.
  char32_t cp = b & (0x3F >> extra);
  for (std::size_t k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      // Steps over the lead byte alone, so the bytes after it are decoded afresh and none is
      // swallowed.
      ++i;
      return b;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // The least code point that needs each length, indexed by `extra`. C0 80 decodes to 0, below
  // 0x80, so it is refused as overlong.
  static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[extra] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    ++i;
    return b;
  }
  i += extra + 1;
  return cp;
}

bool printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
    return false;
  }
  // Line and paragraph separators, bidi controls, format characters and non-characters.
  return !(cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
           (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF0 && cp <= 0xFFFB) ||
           (cp & 0xFFFE) == 0xFFFE || (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000);
}

std::string float_with_point(double v) {
  std::string s = shortest_float_text(v);
  // Only a whole number consists of nothing but digits and a sign: "2" becomes "2.0", while "0.5",
  // "NaN" and "-inf" stay as they are.
  if (s.find_first_not_of("-0123456789") == std::string::npos) {
    s += ".0";
  }
  return s;
}

}  // namespace

std::string quoted_debug_text(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        // A lone byte above 0x7F is one that starts no sequence: quoted, never copied.
        if (printable(cp) && (cp < 0x80 || i - start > 1)) {
          out.append(text.substr(start, i - start));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// The text quoted, or only its first characters followed by "..." when it is longer.
std::string quoted_head(std::string_view text) {
  // The limit counts characters before escaping, so the quoted result may be longer. The dots
  // follow the closing quote.
  std::string_view head = first_chars(text, kQuotedHeadChars);
  return head.size() == text.size() ? quoted_debug_text(text) : quoted_debug_text(head) + "...";
}

}  // namespace

std::string describe_json_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    // Needs its own case: read as int64, a value above INT64_MAX would come out negative.
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", float_with_point(value.get<double>()));
    case json::value_t::string:
      return "string " + quoted_head(value.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

ErrorText invalid_type(const json& found, std::string_view expected) {
  return error_text(
      fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected));
}

ErrorText invalid_length(std::size_t length, std::string_view expected) {
  return error_text(fmt::format("invalid length {}, expected {}", length, expected));
}

ErrorText missing_field(std::string_view key) {
  return error_text(fmt::format("missing field `{}`", key));
}

Result<std::string> read_text(const json& value) {
  if (!value.is_string()) {
    return invalid_type(value, "a string");
  }
  return value.get<std::string>();
}

Result<bool> read_bool(const json& value) {
  if (!value.is_boolean()) {
    return invalid_type(value, "a boolean");
  }
  return value.get<bool>();
}

namespace {

Result<std::uint64_t> read_unsigned(const json& value, std::uint64_t max, std::string_view name) {
  // Must come before the is_number_integer test, which is also true for unsigned values.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > max) {
      return error_text(fmt::format("invalid value: integer `{}`, expected {}", v, name));
    }
    return v;
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    // The sign is tested before the cast, since -1 cast to uint64 is UINT64_MAX and would pass the
    // u64 limit.
    if (v < 0 || static_cast<std::uint64_t>(v) > max) {
      return error_text(fmt::format("invalid value: integer `{}`, expected {}", v, name));
    }
    return static_cast<std::uint64_t>(v);
  }
  // Floats end here even when whole: 5.0 gives "invalid type: floating point `5.0`, expected u32".
  return invalid_type(value, name);
}

}  // namespace

Result<std::uint64_t> read_u64(const json& value) {
  return read_unsigned(value, UINT64_MAX, "u64");
}

Result<std::uint32_t> read_u32(const json& value) {
  auto r = read_unsigned(value, UINT32_MAX, "u32");
  if (!r) {
    return std::move(r).take_error();
  }
  // Loses nothing, because read_unsigned has already refused values above UINT32_MAX.
  return static_cast<std::uint32_t>(*r);
}

}  // namespace zc
