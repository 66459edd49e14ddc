#include "shell/http_range.h"

#include <charconv>

namespace zc::shell {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// A whole run of decimal digits.
std::optional<std::uint64_t> read_number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) {
    return std::nullopt;
  }
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

ByteRange resolve_range(std::optional<std::string_view> header, std::uint64_t size) {
  const ByteRange whole{};
  if (!header) {
    return whole;
  }
  std::string_view spec = trim(*header);
  constexpr std::string_view kUnit = "bytes=";
  if (spec.substr(0, kUnit.size()) != kUnit) {
    return whole;
  }
  spec = trim(spec.substr(kUnit.size()));
  // Several ranges would need a multipart answer; the whole file is a valid answer too.
  if (spec.find(',') != std::string_view::npos) {
    return whole;
  }
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) {
    return whole;
  }
  std::string_view first_text = trim(spec.substr(0, dash));
  std::string_view last_text = trim(spec.substr(dash + 1));
  const ByteRange unsatisfiable{RangeAnswer::unsatisfiable, 0, 0};

  if (first_text.empty()) {
    // "-N": the last N bytes.
    auto suffix = read_number(last_text);
    if (!suffix) {
      return whole;
    }
    if (*suffix == 0 || size == 0) {
      return unsatisfiable;
    }
    std::uint64_t length = *suffix < size ? *suffix : size;
    return {RangeAnswer::partial, size - length, size - 1};
  }

  auto first = read_number(first_text);
  if (!first) {
    return whole;
  }
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    auto given = read_number(last_text);
    if (!given || *given < *first) {
      return whole;
    }
    if (*given < last) {
      last = *given;
    }
  }
  if (*first >= size) {
    return unsatisfiable;
  }
  return {RangeAnswer::partial, *first, last};
}

}  // namespace zc::shell
