#include "engine/ffmpeg_filter_text.h"

#include <charconv>
#include <cmath>

namespace zc {
namespace {

// A backslash before every character of `specials`; NUL characters are dropped.
std::string backslash_before(std::string_view text, std::string_view specials) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\0') {
      continue;
    }
    if (specials.find(c) != std::string_view::npos) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

// Inside graph-level single quotes only "'" is special: close the quotes, write an escaped
// quote, reopen them.
std::string quote_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

// The option parser drops unescaped white space at both ends of a value: a backslash before
// each of those characters keeps them.
std::string keep_end_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r";
  std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    first = text.size();
  }
  std::size_t last = text.find_last_not_of(kBlanks);
  std::size_t tail = last == std::string_view::npos ? text.size() : last + 1;
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i < first || i >= tail) {
      out += '\\';
    }
    out += text[i];
  }
  return out;
}

// Characters that the option parser treats specially in a value; "=" matters for the first
// value of a filter, whose key may be left out.
constexpr std::string_view kOptionSpecials = "\\':=";
// The overlay text's own set, which also covers the graph's separators.
constexpr std::string_view kDrawtextSpecials = "\\:,'()[]{}?=";
// Characters that end or quote a token of the graph outside quotes.
constexpr std::string_view kGraphSpecials = "\\'[],;";

}  // namespace

std::string fixed_float_text(double value, int decimals) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  char buf[400];  // the widest fixed form of a double with a few decimals
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  return std::string(buf, end);
}

std::string escape_quoted_option(std::string_view text) {
  return quote_safe(keep_end_blanks(backslash_before(text, kOptionSpecials)));
}

std::string escape_drawtext_text(std::string_view text) {
  // drawtext's own expansion: "\" and "%" stand for themselves only when escaped.
  std::string expanded = backslash_before(text, "\\%");
  return quote_safe(keep_end_blanks(backslash_before(expanded, kDrawtextSpecials)));
}

std::string escape_option_token(std::string_view text) {
  return backslash_before(backslash_before(text, "\\':"), kGraphSpecials);
}

}  // namespace zc
