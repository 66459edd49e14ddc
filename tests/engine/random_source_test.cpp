/*
 * Checks the real random source by properties that hold for any draw, such as bounds and reachable
 * values, since its results cannot be predicted. The last test turns to the scripted source that
 * stands in for it and runs the zoom builder until the script is exhausted.
 */
#include "engine/random_source.h"

#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "engine/ffmpeg_zoom.h"
#include "support/scripted_random.h"

namespace zc {
namespace {

TEST(random_source, draws_stay_within_their_bounds_in_either_order) {
  RandomSource& random = thread_random_source();
  struct Row {
    double a;
    double b;
  };
  // The last pair is wider than the largest double: b - a overflows to infinity, so a plain a + (b
  // - a) * u would leave the bounds.
  const Row rows[] = {{0.8, 1.2}, {1.2, 0.8}, {-0.4, 0.4}, {5, 5}, {-1e308, 1e308}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.a) + " " + std::to_string(row.b));
    for (int i = 0; i < 1000; ++i) {
      double v = random.uniform(row.a, row.b);
      EXPECT_GE(v, std::fmin(row.a, row.b));
      EXPECT_LE(v, std::fmax(row.a, row.b));
    }
  }
  // Both ends of an integer range can be drawn, and a thousand draws make missing one of three
  // values practically impossible.
  std::set<std::int32_t> seen;
  for (int i = 0; i < 1000; ++i) {
    std::int32_t v = random.integer(3, 1);
    EXPECT_TRUE(v >= 1 && v <= 3) << v;
    seen.insert(v);
    EXPECT_LT(random.index_below(3), 3u);
  }
  EXPECT_EQ(seen, (std::set<std::int32_t>{1, 2, 3}));
  // An upper bound made exclusive by adding 1 would overflow here.
  EXPECT_EQ(random.integer(std::numeric_limits<std::int32_t>::max(),
                           std::numeric_limits<std::int32_t>::max()),
            std::numeric_limits<std::int32_t>::max());
}

TEST(random_source, degenerate_ranges_do_not_fail) {
  RandomSource& random = thread_random_source();
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN compares unequal to itself, so only isnan can check it.
  EXPECT_TRUE(std::isnan(random.uniform(nan, 1)));
  EXPECT_EQ(random.uniform(inf, inf), inf);
  double unbounded = random.uniform(1, inf);
  EXPECT_TRUE(std::isnan(unbounded) || unbounded >= 1);
  // There is no valid index below 0, yet the answer is 0, so a caller must check for an empty
  // container itself.
  EXPECT_EQ(random.index_below(0), 0u);
  EXPECT_EQ(random.index_below(1), 0u);
}

// The scripted source of the builder's tests ends the code under test at its first draw beyond
// the script, so that a builder drawing without end cannot run a test for ever.
TEST(random_source, a_scripted_source_ends_the_code_at_its_first_extra_draw) {
  test::ScriptedRandom random({0.5, 1.1, 1.2});
  EXPECT_EQ(random.uniform(0, 1), 0.5);
  EXPECT_FALSE(random.used_all());
  // The fixed length needs no draw, so the two answers left serve as start 1.1 and scale 1.2, and
  // the first offset finds the script empty.
  RandomScalingOptions endless{true, std::numeric_limits<std::int32_t>::max(), 1, 1.3, 1, 1};
  EXPECT_THROW((void)zoom_filter(endless, 200, 10, 64, 48, random),
               test::ScriptedRandom::Exhausted);
  // One direct draw, two answered ones and the one that threw: a draw is recorded even when it
  // fails.
  EXPECT_EQ(random.calls().size(), 4u);
}

}  // namespace
}  // namespace zc
