#pragma once
// UTF-8 text helpers: lossy decoding of raw bytes, trimming of Unicode white space, cutting
// by characters, and ASCII case folding.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zc {

// The bytes as valid UTF-8: each maximal invalid subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The text without the Unicode White_Space characters at both ends.
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_unicode_space_end(std::string_view text);

// The first `count` characters (code points) of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count);

// Valid UTF-8 text of at most `count` characters as it is; a longer one cut after `count`
// characters and followed by "...".
std::string cut_chars(std::string_view text, std::size_t count);

// The text with A to Z turned into a to z; every other byte as it is.
std::string ascii_lowercase(std::string_view text);

// Bytes of `charset` (an iconv name such as "CP437" or "ISO-8859-1") decoded into UTF-8, each
// undecodable byte becoming U+FFFD; nothing when the charset is unknown.
std::optional<std::string> decode_lossy(std::string_view bytes, const std::string& charset);

}  // namespace zc
