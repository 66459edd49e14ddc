#pragma once
// Random zoom segments: stretches of the output in which the picture zooms in evenly from 1 to
// a drawn factor around a drawn point, written as one zoompan filter.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/random_source.h"
#include "engine/request_model.h"

namespace zc {

// More segments than this would exceed the nesting that ffmpeg's expression parser accepts.
inline constexpr std::int32_t kMaxZoomSegments = 50;

// The zoompan filter, after an fps filter that brings the frames to its rate, or nothing when
// the options switch the zoom off or leave no room for it. `duration` is the output's duration
// in seconds and `frame_rate` the rate of the frames (the source's rate times the speed
// factor); the output keeps the size width x height of the picture it takes. Writes a warning
// when placement had to give up avoiding overlaps.
std::optional<std::string> zoom_filter(const RandomScalingOptions& options, double duration,
                                       double frame_rate, std::int32_t width, std::int32_t height,
                                       RandomSource& random);

}  // namespace zc
