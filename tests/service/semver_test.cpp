/*
 * Checks that parse_semver accepts only well-formed versions and that compare_semver orders the
 * parsed values by precedence. Text has to be parsed before it can be compared.
 */
#include "service/semver.h"

#include <gtest/gtest.h>

namespace zc {
namespace {

TEST(semver, reads_versions_and_refuses_malformed_ones) {
  // Leading zeros are refused in the three numbers and in numeric pre-release parts, but allowed
  // in build data such as "+001". A number too large to hold is an error and does not wrap.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"1.7.2", true},
      {"0.0.0", true},
      {"10.20.30-rc.1+build.5", true},
      {"1.0.0-alpha-1", true},
      {"1.0.0+001", true},
      {"1.7", false},
      {"1.7.2.1", false},
      {"v1.7.2", false},
      {"01.7.2", false},
      {"1.7.2-01", false},
      {"1.7.2-", false},
      {"1.7.2-a..b", false},
      {"1.7.2+", false},
      {"1.7.2+a_b", false},
      {"1.-7.2", false},
      {"", false},
      {"99999999999999999999.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_semver(c.text).ok(), c.ok);
  }
  EXPECT_EQ(parse_semver("1.7").error(), "invalid version `1.7`: expected major.minor.patch");
}

// Numbers compare by value, so beta.11 is above beta.2 and 1.10.0 above 1.2.0. A pre-release is
// below its release.
TEST(semver, precedence) {
  // Each version is below the next.
  const char* ordered[] = {"0.9.9",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                           "1.0.0",      "1.0.1",        "1.2.0",         "1.10.0",
                           "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    SCOPED_TRACE(std::string(ordered[i]) + " < " + ordered[i + 1]);
    auto lower = parse_semver(ordered[i]).value();
    auto higher = parse_semver(ordered[i + 1]).value();
    EXPECT_EQ(compare_semver(lower, higher), std::strong_ordering::less);
    EXPECT_EQ(compare_semver(higher, lower), std::strong_ordering::greater);
  }
  // Build data does not count in the comparison.
  EXPECT_EQ(compare_semver(parse_semver("1.7.2+a").value(), parse_semver("1.7.2+b").value()),
            std::strong_ordering::equal);
}

}  // namespace
}  // namespace zc
