#include "shell/http_range.h"

#include <gtest/gtest.h>

namespace zc::shell {
namespace {

TEST(http_range, ResolvesAgainstTheFileSize) {
  struct Case {
    const char* header;  // null: no Range header
    std::uint64_t size;
    RangeAnswer answer;
    std::uint64_t first;
    std::uint64_t last;
  };
  const Case cases[] = {
      {nullptr, 1000, RangeAnswer::whole, 0, 0},
      {"bytes=0-", 1000, RangeAnswer::partial, 0, 999},
      {"bytes=100-199", 1000, RangeAnswer::partial, 100, 199},
      {"bytes=-500", 1000, RangeAnswer::partial, 500, 999},
      {"bytes=-5000", 1000, RangeAnswer::partial, 0, 999},
      {"bytes=900-5000", 1000, RangeAnswer::partial, 900, 999},
      {"bytes=999-999", 1000, RangeAnswer::partial, 999, 999},
      {" bytes= 10 - 20 ", 1000, RangeAnswer::partial, 10, 20},
      {"bytes=1000-", 1000, RangeAnswer::unsatisfiable, 0, 0},
      {"bytes=5000-6000", 1000, RangeAnswer::unsatisfiable, 0, 0},
      {"bytes=-0", 1000, RangeAnswer::unsatisfiable, 0, 0},
      {"bytes=0-", 0, RangeAnswer::unsatisfiable, 0, 0},
      {"bytes=-10", 0, RangeAnswer::unsatisfiable, 0, 0},
      // Not understood: answered with the whole file.
      {"bytes=200-100", 1000, RangeAnswer::whole, 0, 0},
      {"bytes=0-10,20-30", 1000, RangeAnswer::whole, 0, 0},
      {"items=0-10", 1000, RangeAnswer::whole, 0, 0},
      {"bytes=a-b", 1000, RangeAnswer::whole, 0, 0},
      {"bytes=10", 1000, RangeAnswer::whole, 0, 0},
      {"bytes=-", 1000, RangeAnswer::whole, 0, 0},
      {"bytes=99999999999999999999-", 1000, RangeAnswer::whole, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "no header");
    ByteRange r =
        resolve_range(c.header ? std::optional<std::string_view>(c.header) : std::nullopt, c.size);
    EXPECT_EQ(r.answer, c.answer);
    if (c.answer == RangeAnswer::partial) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
    }
  }
}

}  // namespace
}  // namespace zc::shell
