#pragma once
// Reading parsed JSON values with the reader's own error texts, e.g.
// "invalid type: integer `5`, expected a string" or "missing field `message`".

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zc {

// Objects keep their keys in the order they were inserted, so records reach the page in their
// declared order. Parsed documents list their keys in ascending byte order (json_text.h).
using json = nlohmann::ordered_json;

// What a value is, as the error texts name it: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe_json_value(const json& value);

// A string in double quotes with backslash escapes for quotes, backslashes and unprintable
// characters.
std::string quoted_debug_text(std::string_view text);

ErrorText invalid_type(const json& found, std::string_view expected);
ErrorText invalid_length(std::size_t length, std::string_view expected);
ErrorText missing_field(std::string_view key);

Result<std::string> read_text(const json& value);
Result<bool> read_bool(const json& value);
Result<std::uint64_t> read_u64(const json& value);
Result<std::uint32_t> read_u32(const json& value);

}  // namespace zc
