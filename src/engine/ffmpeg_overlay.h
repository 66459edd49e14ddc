#pragma once
// What is laid over a variant's picture: burnt-in subtitles, the text overlay and the
// watermark.

#include <array>
#include <string>
#include <string_view>

#include "engine/random_source.h"
#include "engine/request_model.h"

namespace zc {

// "#RRGGBB" as the subtitle renderer's "&H00BBGGRR"; white, with a warning, for a colour that
// is not six bytes after its leading "#" signs. The pairs are taken as they are.
std::string hex_to_ass_color(std::string_view colour);

// The subtitles filter for the subtitle file at `path`.
std::string subtitle_filter(const SubtitleOptions& options, const std::string& path);

// The drawtext filter for `options.text`, which must be present. Draws the scroll speed, then
// the lane, or the two position percentages.
std::string drawtext_filter(const ScrollingTextOptions& options, RandomSource& random);

// The two graph entries that scale the watermark of input `input` and lay it over "[vout]"
// as "[final]".
std::array<std::string, 2> watermark_entries(const WatermarkOptions& options, int input);

}  // namespace zc
