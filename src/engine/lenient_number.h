#pragma once
// The lenient number rules of the request: a JSON number or a text holding a number.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json_read.h"
#include "base/result.h"

namespace zc {

// A float text: optional sign, then "inf", "infinity", "nan" in any case, or digits with an
// optional point and exponent, nothing else. Values beyond the double range saturate.
Result<double> parse_float_text(std::string_view text);

// A JSON number or a text holding a number.
Result<double> read_f64_or_string(const json& value);
// As read_f64_or_string, but the empty text is an error.
Result<double> read_duration_f64(const json& value);
// Null and the empty text are absent.
Result<std::optional<double>> read_opt_f64_or_string(const json& value);
Result<std::int32_t> read_i32_or_string(const json& value);
// Null and the empty text are absent.
Result<std::optional<std::int32_t>> read_opt_i32_or_string(const json& value);

}  // namespace zc
