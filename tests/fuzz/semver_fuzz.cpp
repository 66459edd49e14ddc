// Version texts: the input's lines are versions. A parsed version writes back as its text, and
// precedence is an order: reflexive, antisymmetric and transitive over the parsed lines.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "fuzz_check.h"
#include "service/semver.h"

namespace {

// Rebuilds the text from the parsed fields: pre_release is a list joined by dots and build one
// string, and an empty one leaves out its sign too. Fields 1, 2, 3, {rc, 1} and b5 give
// 1.2.3-rc.1+b5.
std::string written(const zc::SemVer& v) {
  std::string text = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  if (!v.pre_release.empty()) {
    text += "-" + fmt::format("{}", fmt::join(v.pre_release, "."));
  }
  if (!v.build.empty()) {
    text += "+" + v.build;
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = zc::fuzz::text_of(data, size);
  std::vector<zc::SemVer> versions;
  // The <= also tries the empty line after a final newline: "1.0.0\n" gives lines at 0 and 6, then
  // start is 7 and the loop ends. Stopping at three versions keeps the triples below to 27.
  for (std::size_t start = 0; start <= text.size() && versions.size() < 3;) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    auto version = zc::parse_semver(line);
    if (version) {
      FUZZ_CHECK(written(*version) == line);
      versions.push_back(std::move(version).value());
    } else {
      FUZZ_CHECK(!version.error().empty());
    }
    start = end + 1;
  }
  for (const auto& a : versions) {
    FUZZ_CHECK(zc::compare_semver(a, a) == 0);
    for (const auto& b : versions) {
      auto ab = zc::compare_semver(a, b);
      FUZZ_CHECK((0 <=> ab) == zc::compare_semver(b, a));
      // A tie must mean equal fields, except build, which may differ between versions of equal
      // precedence.
      if (ab == 0) {
        FUZZ_CHECK(a.major == b.major && a.minor == b.minor && a.patch == b.patch &&
                   a.pre_release == b.pre_release);
      }
      for (const auto& c : versions) {
        if (ab <= 0 && zc::compare_semver(b, c) <= 0) {
          FUZZ_CHECK(zc::compare_semver(a, c) <= 0);
        }
      }
    }
  }
  return 0;
}
