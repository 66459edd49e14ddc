/*
 * Drives zoom_filter with scripted random answers, so that the text of the resulting ffmpeg filter
 * can be predicted to the last digit. A script has to follow the builder's order of draws: a
 * length when the range is open, a start when there is room to move, then the scale and two
 * offsets. The tests check the text, or count its between() terms, and then check that the script
 * was used up. Together they cover placement, overlaps, the fallback and the limit on segments.
 */
#include "engine/ffmpeg_zoom.h"

#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scripted_random.h"
#include "support/test_log.h"
#include "support/text_count.h"

namespace zc {
namespace {

// Builds options that are switched on. The initializer is positional, so the arguments must stay
// in the order of the struct's fields; a row that needs the zoom off spells out the braces itself.
RandomScalingOptions zoom_options(std::int32_t count, double scale_min, double scale_max,
                                  double length_min, double length_max) {
  return {true, count, scale_min, scale_max, length_min, length_max};
}

// A start of 1.5 s at 30 fps is frame 45, and 2 s are 60 frames, so the last one is 104 because
// between() includes both ends. The zoom climbs from 1 at frame 45 to 1.2 at frame 104, hence the
// divisor 59. A negative offset follows the fixed plus sign, which gives "+-0.2500".
const std::string kOneSegment =
    "fps=30.000,zoompan=z='if(between(on,45,104),1+(1.2000-1)*((on-45)/59.0000),1)'"
    ":x='if(between(on,45,104),iw*((1-1/zoom)/2+0.1000*(1-1/zoom)),0)'"
    ":y='if(between(on,45,104),ih*((1-1/zoom)/2+-0.2500*(1-1/zoom)),0)'"
    ":d=1:s=1080x1920:fps=30.000";

TEST(ffmpeg_zoom, filters_for_scripted_draws) {
  struct Row {
    std::string name;
    RandomScalingOptions options;
    double duration;
    double frame_rate;
    // Handed out one per draw, in order, whatever bounds the builder asks for; they must therefore
    // be chosen inside the bounds listed in calls.
    std::vector<double> answers;
    std::optional<std::string> filter;
    // The bounds of each expected draw. They pin down the order of the draws and the ranges the
    // builder works out, which the filter text alone would not show.
    std::vector<std::string> calls;
  };
  // The range of both offsets, drawn for x first and then for y.
  const std::string u04 = "uniform -0.4 0.4";
  // One segment of 2 seconds over 10, drawn at 1.5 seconds with scale 1.2.
  auto one_segment = [&](std::string name, std::int32_t count, double frame_rate,
                         std::string filter) {
    // Equal length limits leave nothing to draw, so the first call is already the start. Its upper
    // bound is 8, the 10 seconds less the 2 of the segment, which keeps the segment inside the
    // output.
    return Row{std::move(name),
               zoom_options(count, 1.0, 1.3, 2, 2),
               10,
               frame_rate,
               {1.5, 1.2, 0.1, -0.25},
               std::move(filter),
               {"uniform 0 8", "uniform 1 1.3", u04, u04}};
  };
  // Frame numbers are rounded: at 30000/1001 fps the start of 1.5 s gives 44.96, still frame 45,
  // so only the rate differs in that row. An output of 0.05 s at 30 fps gives 1.5, hence two
  // frames, and neither length nor start is drawn. In the last row 0.25 s at 10 fps has room for
  // three frames, so five requested segments become three; a length of 0 is raised to one frame of
  // 0.1 s, and the divisor stays at 1 where last minus first frame would be 0.
  const Row rows[] = {
      one_segment("one segment of fixed length", 1, 30, kOneSegment),
      one_segment("a rate that is not whole is written in full", 1, 30000.0 / 1001,
                  std::regex_replace(kOneSegment, std::regex("30\\.000"), "29.97002997002997")),
      one_segment("a count below 2 places one segment", -3, 30, kOneSegment),
      {"segments are written in order of their start, the earliest outermost",
       zoom_options(2, 1.0, 1.3, 2, 2),
       10,
       30,
       {6, 1.1, 0, 0, 1.5, 1.2, 0.1, -0.25},
       "fps=30.000,zoompan=z='if(between(on,45,104),1+(1.2000-1)*((on-45)/59.0000),"
       "if(between(on,180,239),1+(1.1000-1)*((on-180)/59.0000),1))'"
       ":x='if(between(on,45,104),iw*((1-1/zoom)/2+0.1000*(1-1/zoom)),"
       "if(between(on,180,239),iw*((1-1/zoom)/2+0.0000*(1-1/zoom)),0))'"
       ":y='if(between(on,45,104),ih*((1-1/zoom)/2+-0.2500*(1-1/zoom)),"
       "if(between(on,180,239),ih*((1-1/zoom)/2+0.0000*(1-1/zoom)),0))'"
       ":d=1:s=1080x1920:fps=30.000",
       {"uniform 0 8", "uniform 1 1.3", u04, u04, "uniform 0 8", "uniform 1 1.3", u04, u04}},
      {"drawn lengths, and scales below 1 raised to 1",
       zoom_options(1, 0.5, 0.8, 1, 3),
       10,
       30,
       {2.0, 3.0, 1.0, 0.4, 0.4},
       "fps=30.000,zoompan=z='if(between(on,90,149),1+(1.0000-1)*((on-90)/59.0000),1)'"
       ":x='if(between(on,90,149),iw*((1-1/zoom)/2+0.4000*(1-1/zoom)),0)'"
       ":y='if(between(on,90,149),ih*((1-1/zoom)/2+0.4000*(1-1/zoom)),0)'"
       ":d=1:s=1080x1920:fps=30.000",
       {"uniform 1 3", "uniform 0 8", "uniform 1 1", u04, u04}},
      {"an output shorter than the shortest stretch",
       zoom_options(1, 1.0, 1.3, 1, 3),
       0.05,
       30,
       {1.3, -0.4, 0.4},
       "fps=30.000,zoompan=z='if(between(on,0,1),1+(1.3000-1)*((on-0)/1.0000),1)'"
       ":x='if(between(on,0,1),iw*((1-1/zoom)/2+-0.4000*(1-1/zoom)),0)'"
       ":y='if(between(on,0,1),ih*((1-1/zoom)/2+0.4000*(1-1/zoom)),0)'"
       ":d=1:s=1080x1920:fps=30.000",
       {"uniform 1 1.3", u04, u04}},
      {"a scale minimum above the maximum switches the zoom off",
       zoom_options(5, 1.3, 1.2, 1, 3),
       10,
       30,
       {},
       std::nullopt,
       {}},
      {"no duration, no zoom", zoom_options(5, 1.0, 1.3, 1, 3), 0, 30, {}, std::nullopt, {}},
      {"switched off", {false, 5, 1.0, 1.3, 1, 3}, 10, 30, {}, std::nullopt, {}},
      {"never more segments than frames",
       zoom_options(5, 1.0, 1.3, 0, 0),
       0.25,
       10,
       {0, 1, 0, 0, 0.1, 1, 0, 0, 0.15, 1, 0, 0},
       "fps=10.000,zoompan=z='if(between(on,0,0),1+(1.0000-1)*((on-0)/1.0000),"
       "if(between(on,1,1),1+(1.0000-1)*((on-1)/1.0000),"
       "if(between(on,2,2),1+(1.0000-1)*((on-2)/1.0000),1)))'"
       ":x='if(between(on,0,0),iw*((1-1/zoom)/2+0.0000*(1-1/zoom)),"
       "if(between(on,1,1),iw*((1-1/zoom)/2+0.0000*(1-1/zoom)),"
       "if(between(on,2,2),iw*((1-1/zoom)/2+0.0000*(1-1/zoom)),0)))'"
       ":y='if(between(on,0,0),ih*((1-1/zoom)/2+0.0000*(1-1/zoom)),"
       "if(between(on,1,1),ih*((1-1/zoom)/2+0.0000*(1-1/zoom)),"
       "if(between(on,2,2),ih*((1-1/zoom)/2+0.0000*(1-1/zoom)),0)))'"
       ":d=1:s=1080x1920:fps=10.000",
       {"uniform 0 0.15", "uniform 1 1.3", u04, u04, "uniform 0 0.15", "uniform 1 1.3", u04, u04,
        "uniform 0 0.15", "uniform 1 1.3", u04, u04}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh source for each row, since the answers are consumed and the recorded calls add up.
    test::ScriptedRandom random(row.answers);
    auto filter = zoom_filter(row.options, row.duration, row.frame_rate, 1080, 1920, random);
    if (row.filter) {
      EXPECT_EQ(filter, row.filter);
    }
    // Rows without a zoom expect an empty list here: the builder must decide before it draws
    // anything.
    EXPECT_EQ(random.calls(), row.calls);
    EXPECT_TRUE(random.used_all());
  }
}

// Segments may touch but not share a frame. A start of 104/30 s lands on frame 104, which the
// first segment still covers, while 3.5 s gives frame 105 and is accepted. The rejected attempt
// uses up all four of its answers, so the script holds three full groups for two segments.
TEST(ffmpeg_zoom, overlapping_draw_is_replaced_by_the_next_attempt) {
  // The second segment's first start falls on the first segment's last frame.
  test::ScriptedRandom random({1.5, 1.2, 0.1, -0.25, 104.0 / 30, 1.1, 0, 0, 3.5, 1.1, 0, 0});
  auto filter = zoom_filter(zoom_options(2, 1.0, 1.3, 2, 2), 10, 30, 64, 48, random);
  ASSERT_TRUE(filter.has_value());
  EXPECT_TRUE(random.used_all());
  // Each placed segment appears once in each of the z, x and y expressions, hence three.
  EXPECT_EQ(test::count_of(*filter, "between(on,45,104)"), 3u);
  EXPECT_EQ(test::count_of(*filter, "between(on,105,164)"), 3u);
  // The trailing comma ties the match to a start frame, so the first segment's end at 104 does not
  // count.
  EXPECT_EQ(test::count_of(*filter, "between(on,104,"), 0u);
}

// The latest possible start is 0.5 s, frame 5, and the first segment covers frames 0 to 19, so no
// second start can avoid it.
TEST(ffmpeg_zoom, gives_up_avoiding_overlaps_after_ten_attempts_per_segment) {
  // Two segments of 2 of the 2.5 seconds: every start overlaps the first segment.
  std::vector<double> answers = {0, 1.2, 0, 0};
  // Ten attempts for each of the two requested segments make twenty rejected groups. With fewer
  // attempts answers would be left over, and with more the fallback's group would be taken too
  // early.
  for (int attempt = 0; attempt < 20; ++attempt) {
    answers.insert(answers.end(), {0.25, 1.2, 0, 0});
  }
  answers.insert(answers.end(), {0.5, 1.1, 0, 0});  // the fallback's start and zoom
  test::LogCapture log;
  test::ScriptedRandom random(answers);
  auto filter = zoom_filter(zoom_options(2, 1.0, 1.3, 2, 2), 2.5, 10, 64, 48, random);
  ASSERT_TRUE(filter.has_value());
  EXPECT_TRUE(random.used_all());
  EXPECT_EQ(test::count_of(*filter, "between(on,0,19)"), 3u);
  // The fallback keeps its segment although frames 5 to 19 are shared with the first one: the
  // requested count wins over the separation.
  EXPECT_EQ(test::count_of(*filter, "between(on,5,24)"), 3u);
  EXPECT_EQ(test::count_of(log.text(),
                           "Random scaling segment placement used fallback positions after "
                           "max attempts."),
            1u);
}

// The number of segments is capped at kMaxZoomSegments however many are requested. The largest
// 32-bit count is included because any 32-bit multiplication of it would overflow.
TEST(ffmpeg_zoom, segment_count_is_bounded) {
  const std::int32_t counts[] = {1000, std::numeric_limits<std::int32_t>::max()};
  for (std::int32_t count : counts) {
    SCOPED_TRACE(count);
    std::vector<double> answers;
    for (std::int32_t i = 0; i < kMaxZoomSegments; ++i) {
      // Starts two seconds apart with a length of one second never overlap, so each group of four
      // answers places a segment and no retry disturbs the count.
      answers.insert(answers.end(), {2.0 * i, 1.2, 0, 0});
    }
    test::ScriptedRandom random(answers);
    // 200 s at 10 fps are 2000 frames, enough that the cap and not the number of frames limits the
    // segments.
    auto filter = zoom_filter(zoom_options(count, 1.0, 1.3, 1, 1), 200, 10, 64, 48, random);
    ASSERT_TRUE(filter.has_value());
    EXPECT_TRUE(random.used_all());
    EXPECT_EQ(test::count_of(*filter, "between("), 3u * kMaxZoomSegments);
  }
}

}  // namespace
}  // namespace zc
