/*
 * Turns JSON numbers and texts into double and 32-bit values, with an error text for whatever does
 * not fit. The readers look at the JSON type first and settle the empty text, then hand other
 * texts to parse_float_text or parse_int_text. The optional readers filter out null and the empty
 * text before they call the plain ones, which would read an empty text as zero.
 */
#include "engine/lenient_number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/utf8_text.h"

namespace zc {
namespace {

constexpr std::string_view kF64Mismatch =
    "data did not match any variant of untagged enum F64OrString";
// Also the answer to a JSON number outside the 32-bit range or stored as floating point, even 5.0,
// since json_i32 gives nothing for either.
constexpr std::string_view kI32Mismatch =
    "data did not match any variant of untagged enum I32OrString";
constexpr std::string_view kInvalidFloat = "invalid float literal";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  return ascii_lowercase(text) == lower_word;
}

// Whether an unsigned decimal text whose value lies outside the double range is too large
// (rather than too small): the power of ten of its leading digit is positive.
bool beyond_largest(std::string_view digits) {
  // Expects text that parse_float_text has already checked, without its sign. With the value
  // written as 0.d times a power of ten, magnitude is that power: 1e400 has one integer digit and
  // gives 401, too large; 0.001e-400 has two leading fraction zeros and gives -402, too small.
  std::size_t p = 0;
  std::int64_t integer_digits = 0;
  std::int64_t leading_fraction_zeros = 0;
  bool nonzero_seen = false;
  for (; p < digits.size() && is_digit(digits[p]); ++p) {
    // Leading zeros do not count: 007 has one integer digit.
    if (digits[p] != '0' || nonzero_seen) {
      nonzero_seen = true;
      ++integer_digits;
    }
  }
  if (p < digits.size() && digits[p] == '.') {
    for (++p; p < digits.size() && is_digit(digits[p]); ++p) {
      if (!nonzero_seen && digits[p] == '0') {
        ++leading_fraction_zeros;
      } else {
        nonzero_seen = true;
      }
    }
  }
  std::int64_t exponent = 0;
  if (p < digits.size()) {  // 'e' or 'E'
    ++p;
    bool negative = p < digits.size() && digits[p] == '-';
    if (p < digits.size() && (digits[p] == '-' || digits[p] == '+')) {
      ++p;
    }
    for (; p < digits.size(); ++p) {
      // The cap keeps a very long exponent from overflowing the 64-bit integer.
      exponent = std::min<std::int64_t>(exponent * 10 + (digits[p] - '0'), 1'000'000'000'000);
    }
    exponent = negative ? -exponent : exponent;
  }
  std::int64_t magnitude =
      integer_digits > 0 ? exponent + integer_digits : exponent - leading_fraction_zeros;
  return magnitude > 0;
}

}  // namespace

Result<double> parse_float_text(std::string_view text) {
  bool negative = false;
  // from_chars takes no plus sign, so the sign is cut off here and applied at the end; a second
  // sign then fails as a non-digit.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  double value = 0;
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_case(text, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    // The grammar is checked before from_chars, which would stop quietly at trailing text. One
    // digit on either side of the point is enough: 5. and .5 pass, a lone point or an empty text
    // fails.
    std::size_t p = 0;
    std::size_t digits = 0;
    for (; p < text.size() && is_digit(text[p]); ++p) {
      ++digits;
    }
    if (p < text.size() && text[p] == '.') {
      for (++p; p < text.size() && is_digit(text[p]); ++p) {
        ++digits;
      }
    }
    if (digits == 0) {
      return error_text(std::string(kInvalidFloat));
    }
    if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
      ++p;
      if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
        ++p;
      }
      std::size_t exponent_digits = 0;
      for (; p < text.size() && is_digit(text[p]); ++p) {
        ++exponent_digits;
      }
      if (exponent_digits == 0) {
        return error_text(std::string(kInvalidFloat));
      }
    }
    if (p != text.size()) {
      return error_text(std::string(kInvalidFloat));
    }
    auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
      // from_chars leaves value untouched when the result is out of range, so the saturated value
      // is chosen here: infinity for 1e400, zero for 1e-400.
      value = beyond_largest(text) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc{} || end != text.data() + text.size()) {
      return error_text(std::string(kInvalidFloat));
    }
  }
  return negative ? -value : value;
}

namespace {

// A decimal integer text with an optional sign; the first fault from the left decides.
Result<std::int32_t> parse_int_text(std::string_view text) {
  bool negative = false;
  std::size_t p = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    p = 1;
  }
  // Empty text or a lone sign.
  if (p == text.size()) {
    return error_text(std::string(kInvalidDigit));
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  std::int64_t magnitude = 0;
  for (; p < text.size(); ++p) {
    if (!is_digit(text[p])) {
      return error_text(std::string(kInvalidDigit));
    }
    magnitude = magnitude * 10 + (text[p] - '0');
    // Checked after each digit, so magnitude stays far below the 64-bit limit, and 99999999999x is
    // too large before the x is seen.
    if (!negative && magnitude > kMax) {
      return error_text("number too large to fit in target type");
    }
    // The negative side reaches one further: -2147483648 passes, -2147483649 does not.
    if (negative && magnitude > kMax + 1) {
      return error_text("number too small to fit in target type");
    }
  }
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

std::optional<std::int32_t> json_i32(const json& value) {
  // Unsigned goes first because is_number_integer is true for unsigned values as well, and one
  // above the signed 64-bit range would change its value when read as std::int64_t.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return static_cast<std::int32_t>(v);
    }
  } else if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= std::numeric_limits<std::int32_t>::min() &&
        v <= std::numeric_limits<std::int32_t>::max()) {
      return static_cast<std::int32_t>(v);
    }
  }
  return std::nullopt;
}

// Callers check is_string first, as get_ref throws for another type. The reference lives as long
// as the JSON value.
const std::string& text_of(const json& value) {
  return value.get_ref<const std::string&>();
}

}  // namespace

Result<double> read_f64_or_string(const json& value) {
  if (value.is_number()) {
    return value.get<double>();
  }
  if (value.is_string()) {
    return text_of(value).empty() ? Result<double>(0.0) : parse_float_text(text_of(value));
  }
  return error_text(std::string(kF64Mismatch));
}

Result<double> read_duration_f64(const json& value) {
  // Caught here because read_f64_or_string would turn it into a duration of zero.
  if (value.is_string() && text_of(value).empty()) {
    return error_text("cannot parse float from empty string");
  }
  return read_f64_or_string(value);
}

Result<std::optional<double>> read_opt_f64_or_string(const json& value) {
  if (value.is_null() || (value.is_string() && text_of(value).empty())) {
    return std::optional<double>{};
  }
  auto v = read_f64_or_string(value);
  if (!v) {
    return std::move(v).take_error();
  }
  return std::optional<double>(*v);
}

Result<std::int32_t> read_i32_or_string(const json& value) {
  if (auto v = json_i32(value)) {
    return *v;
  }
  if (value.is_string()) {
    return text_of(value).empty() ? Result<std::int32_t>(0) : parse_int_text(text_of(value));
  }
  return error_text(std::string(kI32Mismatch));
}

Result<std::optional<std::int32_t>> read_opt_i32_or_string(const json& value) {
  if (value.is_null() || (value.is_string() && text_of(value).empty())) {
    return std::optional<std::int32_t>{};
  }
  auto v = read_i32_or_string(value);
  if (!v) {
    return std::move(v).take_error();
  }
  return std::optional<std::int32_t>(*v);
}

}  // namespace zc
