/*
 * Draws random zoom segments over an output's frames and writes them as one fps and zoompan filter
 * string. A Placement turns the options into usable bounds, places one segment per call while
 * avoiding those already held, and falls back to an unchecked position when its attempts run out.
 * The sorted segments then become nested if() expressions for zoom, x and y, one level per
 * segment, which is why their order matters.
 */
#include "engine/ffmpeg_zoom.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/number_text.h"
#include "engine/ffmpeg_filter_text.h"

namespace zc {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast::ffmpeg_builder";

// Both frames are inclusive, so a one-frame segment has equal start and end. The offsets are
// fractions of the room the zoomed window leaves free, measured from the centred position.
struct ZoomSegment {
  double zoom = 1;
  double offset_x = 0;
  double offset_y = 0;
  std::int32_t start_frame = 0;
  std::int32_t end_frame = 0;
};

// Rounded half away from zero and limited to the 32-bit range; NaN gives 0.
std::int32_t saturating_round(double value) {
  // NaN and out-of-range values must be caught before the cast, which is undefined for them.
  if (std::isnan(value)) {
    return 0;
  }
  double rounded = std::round(value);
  if (rounded <= std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (rounded >= std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(rounded);
}

// Holds a reference to the random source, which must outlive it. Rejected attempts consume draws
// too, so changing the order or number of draws changes every later segment.
class Placement {
 public:
  Placement(const RandomScalingOptions& options, double duration, double frame_rate,
            RandomSource& random)
      : random_(random),
        duration_(duration),
        frame_rate_(frame_rate),
        zoom_min_(std::fmax(options.scale_min, 1.0)),
        zoom_max_(std::fmax(options.scale_max, 1.0)),
        total_frames_(frames(duration)),
        shortest_(std::fmin(duration, std::fmax(options.segment_duration_min, 0.1))),
        longest_(std::fmin(duration, std::fmax(options.segment_duration_max, shortest_))),
        latest_start_(std::fmax(duration - shortest_, 0.0)) {}

  // A clip shorter than half a frame rounds to no frames: 0.01 s at 30 fps gives 0.3, so 0.
  bool possible() const { return zoom_max_ >= zoom_min_ && duration_ > 0 && total_frames_ > 0; }

  std::int32_t total_frames() const { return total_frames_; }

  // Places one segment, trying `attempts` times to avoid the segments already placed.
  void place(std::int32_t attempts) {
    for (std::int32_t attempt = 0; attempt < attempts; ++attempt) {
      double length = shortest_;
      double latest = latest_start_;
      if (longest_ > shortest_) {
        length = random_.uniform(shortest_, longest_);
        latest = std::fmax(duration_ - length, 0.0);
      }
      double start = latest > 0 ? random_.uniform(0.0, latest) : 0.0;
      std::int32_t start_frame = frames(start);
      // Rounding can push a start past the last frame: at 1 fps over 10 s, a start of 9.6 s
      // becomes frame 10, while the last is 9.
      if (start_frame >= total_frames_) {
        continue;
      }
      ZoomSegment segment = drawn_segment(start_frame, length);
      if (!overlaps(segment)) {
        segments_.push_back(segment);
        return;
      }
    }
    place_fallback();
  }

  bool used_fallback() const { return used_fallback_; }

  std::vector<ZoomSegment> sorted_segments() const {
    std::vector<ZoomSegment> sorted = segments_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const ZoomSegment& a, const ZoomSegment& b) {
      return a.start_frame < b.start_frame;
    });
    return sorted;
  }

 private:
  std::int32_t frames(double seconds) const { return saturating_round(seconds * frame_rate_); }

  ZoomSegment drawn_segment(std::int32_t start_frame, double length) {
    // Kept in 64 bits so that start plus count cannot overflow before the limit to the last frame.
    // Starting at 100 with 2 s at 30 fps ends at 159, or at 149 if the output has 150 frames.
    std::int64_t count = frames(length);
    if (count < 2) {
      count = 1;
    }
    std::int64_t last = std::int64_t{total_frames_} - 1;
    ZoomSegment segment;
    segment.start_frame = start_frame;
    segment.end_frame = static_cast<std::int32_t>(std::min(start_frame + count - 1, last));
    segment.zoom = random_.uniform(zoom_min_, zoom_max_);
    segment.offset_x = random_.uniform(-0.4, 0.4);
    segment.offset_y = random_.uniform(-0.4, 0.4);
    return segment;
  }

  bool overlaps(const ZoomSegment& candidate) const {
    return std::any_of(segments_.begin(), segments_.end(), [&](const ZoomSegment& placed) {
      // Ends are inclusive: 10 to 20 collides with 20 to 30, but not with 21 to 30.
      return candidate.start_frame <= placed.end_frame && candidate.end_frame >= placed.start_frame;
    });
  }

  void place_fallback() {
    double start = latest_start_ > 0 ? random_.uniform(0.0, latest_start_) : 0.0;
    std::int32_t start_frame = frames(start);
    if (start_frame >= total_frames_) {
      return;  // dropped
    }
    // Added without an overlap check and at the shortest length.
    segments_.push_back(drawn_segment(start_frame, shortest_));
    used_fallback_ = true;
  }

  RandomSource& random_;
  double duration_;
  double frame_rate_;
  double zoom_min_;
  double zoom_max_;
  // Members initialise in declaration order: the frame count needs the rate above it, and the
  // longest length and latest start need the shortest length.
  std::int32_t total_frames_;
  double shortest_;
  double longest_;
  double latest_start_;
  std::vector<ZoomSegment> segments_;
  bool used_fallback_ = false;
};

}  // namespace

std::optional<std::string> zoom_filter(const RandomScalingOptions& options, double duration,
                                       double frame_rate, std::int32_t width, std::int32_t height,
                                       RandomSource& random) {
  if (!options.enable_random_scaling) {
    return std::nullopt;
  }
  Placement placement(options, duration, frame_rate, random);
  if (!placement.possible()) {
    return std::nullopt;
  }
  // Segments never share a frame, so there can be no more of them than frames.
  std::int32_t wanted =
      std::min({std::max(options.segment_count, 1), kMaxZoomSegments, placement.total_frames()});
  for (std::int32_t i = 0; i < wanted; ++i) {
    placement.place(10 * wanted);
  }
  if (placement.used_fallback()) {
    LOG_WARN("Random scaling segment placement used fallback positions after max attempts.");
  }
  std::vector<ZoomSegment> segments = placement.sorted_segments();
  if (segments.empty()) {
    return std::nullopt;
  }
  std::string z = "z='";
  std::string x = "x='";
  std::string y = "y='";
  for (const ZoomSegment& s : segments) {
    // At least 1, so a one-frame segment does not divide by zero. For frames 100 to 159 the span
    // is 59, and a zoom of 1.5 is reached exactly at frame 159.
    double span = std::max(static_cast<double>(s.end_frame) - s.start_frame, 1.0);
    std::string condition = fmt::format("if(between(on,{},{}),", s.start_frame, s.end_frame);
    // The first matching condition wins, so where a fallback overlaps, the earlier-starting
    // segment holds until its end.
    z += condition + fmt::format("1+({}-1)*((on-{})/{}),", fixed_float_text(s.zoom, 4),
                                 s.start_frame, fixed_float_text(span, 4));
    // The free room is iw*(1-1/zoom), and half of it centres the window. With iw 1000, zoom 2 and
    // offset 0.4, x is 250+200=450 and the window ends at 950, inside the picture.
    x += condition +
         fmt::format("iw*((1-1/zoom)/2+{}*(1-1/zoom)),", fixed_float_text(s.offset_x, 4));
    y += condition +
         fmt::format("ih*((1-1/zoom)/2+{}*(1-1/zoom)),", fixed_float_text(s.offset_y, 4));
  }
  // One bracket closes each segment's if(); the value before them applies to frames outside all
  // segments, leaving the picture unzoomed.
  std::string closing(segments.size(), ')');
  z += "1" + closing + "'";
  x += "0" + closing + "'";
  y += "0" + closing + "'";
  // A rate that is not whole, such as 30000/1001, in full: rounded, the picture would drift
  // from the sound.
  std::string rate = std::trunc(frame_rate) == frame_rate ? fixed_float_text(frame_rate, 3)
                                                          : shortest_float_text(frame_rate);
  // zoompan gives every frame it takes the next time of its own rate, so the frames reach it
  // at that rate exactly, whatever the source's timing.
  return fmt::format("fps={},zoompan={}:{}:{}:d=1:s={}x{}:fps={}", rate, z, x, y, width, height,
                     rate);
}

}  // namespace zc
