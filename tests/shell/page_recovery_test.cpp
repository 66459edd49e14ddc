/*
 * Feeds the times at which a page ended to load_again_after_end and checks its verdict on the last
 * one: a third end within less than 60 s means the page is not loaded again.
 */
#include "shell/page_recovery.h"

#include <gtest/gtest.h>

#include <vector>

namespace zc::shell {
namespace {

using std::chrono::seconds;

TEST(page_recovery, ThePageIsGivenUpOnTheThirdEndWithinAMinute) {
  struct Case {
    std::vector<int> ends;  // seconds from the first
    bool again;             // after the last
  } cases[] = {
      {{0}, true},
      {{0, 1}, true},
      {{0, 1, 2}, false},
      {{0, 30, 59}, false},
      {{0, 30, 60}, true},
      {{0, 100, 101}, true},
      {{0, 100, 101, 102}, false},
      {{0, 30, 61, 62}, false},
      {{0, 1, 62, 63}, true},
  };
  for (const Case& c : cases) {
    PageEnds ends;
    const auto start = std::chrono::steady_clock::now();
    bool again = true;
    for (int at : c.ends) {
      // Only the last verdict counts. In {0, 30, 61, 62} the last three ends span 32 s, in {0, 1,
      // 62, 63} they span 62 s.
      again = load_again_after_end(ends, start + seconds(at));
    }
    EXPECT_EQ(again, c.again) << ::testing::PrintToString(c.ends);
  }
}

}  // namespace
}  // namespace zc::shell
