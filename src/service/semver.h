#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build parts) and their
// precedence.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zc {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // identifiers between "-" and "+"
  std::string build;                     // after "+"; has no say in precedence
};

Result<SemVer> parse_semver(std::string_view text);

// Precedence: numbers first, then a version with a pre-release below the same version
// without; pre-release identifiers compare numerically when both are numbers, numbers below
// words, words in ASCII order, and a shorter list below a longer one it begins.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace zc
