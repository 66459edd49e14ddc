#pragma once
// Unicode-aware helpers on UTF-8 text: white-space trimming, cutting by characters, and
// decoding bytes of a named character set with U+FFFD for what cannot be decoded.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zc {

// Trims characters with the Unicode White_Space property; the text must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_unicode_space_end(std::string_view text);

// The first `count` characters (code points) of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count);

// Decodes bytes of `charset` (an iconv name such as "UTF-8", "CP437", "ISO-8859-1") into
// UTF-8, each undecodable sequence becoming U+FFFD; nothing when the charset is unknown.
std::optional<std::string> decode_lossy(std::string_view bytes, const std::string& charset);

// Bytes taken as UTF-8, invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

}  // namespace zc
