/*
 * Reads version text into a SemVer and orders two such values by precedence. Parsing cuts the text
 * from the right, first the build part, then the pre-release, until only the dotted numbers are
 * left; a bad piece ends it with an error that quotes the whole text. The comparison relies on
 * what parsing refuses, since numeric pre-release identifiers with leading zeros would break its
 * ordering by length.
 */
#include "service/semver.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace zc {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

bool has_leading_zero(std::string_view digits) {
  return digits.size() > 1 && digits[0] == '0';
}

// Two separators in a row, or one at either end, give an empty part, which is_identifier and
// is_digits both refuse, so "1..2" fails.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(at + 1);
  }
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return error_text(fmt::format("invalid version `{}`: {}", text, why));
  };
  SemVer version;
  std::string_view rest = text;
  // The build part has to go first because it may hold '-' itself: in "1.0.0+a-b" the search for
  // '-' would otherwise find a pre-release inside it.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (std::string_view part : split(build, '.')) {
      if (!is_identifier(part)) {
        return invalid("bad build metadata");
      }
    }
    version.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view part : split(rest.substr(dash + 1), '.')) {
      if (!is_identifier(part) || (is_digits(part) && has_leading_zero(part))) {
        return invalid("bad pre-release identifier");
      }
      version.pre_release.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  auto numbers = split(rest, '.');
  if (numbers.size() != 3) {
    return invalid("expected major.minor.patch");
  }
  std::uint64_t* slots[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    std::string_view n = numbers[i];
    // from_chars reports a value past 64 bits, such as 18446744073709551616, so it is refused
    // instead of wrapping.
    if (!is_digits(n) || has_leading_zero(n) ||
        std::from_chars(n.data(), n.data() + n.size(), *slots[i]).ec != std::errc()) {
      return invalid("bad version number");
    }
  }
  return version;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      c != 0) {
    return c;
  }
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // false orders before true, so 1.0.0-rc comes out below 1.0.0, and two versions without a
    // pre-release are equal here.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    bool x_number = is_digits(x);
    bool y_number = is_digits(y);
    if (x_number && y_number) {
      // Without leading zeros the shorter number is the smaller, "9" below "10", and equal lengths
      // compare as text. No conversion takes place, so very long identifiers cannot overflow.
      if (auto c = std::make_pair(x.size(), std::string_view(x)) <=>
                   std::make_pair(y.size(), std::string_view(y));
          c != 0) {
        return c;
      }
    } else if (x_number != y_number) {
      return x_number ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace zc
