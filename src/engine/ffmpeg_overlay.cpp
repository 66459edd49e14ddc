/*
 * Turns overlay settings into text for an ffmpeg filter graph; nothing here runs ffmpeg.
 * Caller-supplied paths, texts and colours go through the escape helpers before they are formatted
 * in, while numbers are formatted directly. Positions are mostly expressions that ffmpeg evaluates
 * itself, so no picture size is needed here. Random placement draws from the caller's source, so
 * the order of draws is part of the result.
 */
#include "engine/ffmpeg_overlay.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/log.h"
#include "base/number_text.h"
#include "engine/ffmpeg_filter_text.h"
#include "platform/fonts.h"

namespace zc {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast::ffmpeg_builder";

std::string_view without_leading_hashes(std::string_view colour) {
  auto first = colour.find_first_not_of('#');
  return first == std::string_view::npos ? std::string_view() : colour.substr(first);
}

// ":x=...:y=..." for a text that stands still: x, then y, each 10 to 80 percent.
std::string still_position(RandomSource& random) {
  // Drawn in separate statements because the evaluation order of function arguments is
  // unspecified. Two digits are required: 45 becomes "0.45", but 5 would become "0.5".
  std::int32_t x = random.integer(10, 80);
  std::int32_t y = random.integer(10, 80);
  return fmt::format(":x=w*0.{}:y=h*0.{}", x, y);
}

std::string text_position(const ScrollingTextOptions& options, RandomSource& random) {
  if (!options.scrolling) {
    return still_position(random);
  }
  // Widened before multiplying, so a large speed cannot overflow 32 bits. A draw of 3 gives 60
  // pixels per second.
  std::int64_t speed =
      std::int64_t{random.integer(options.scroll_speed_min, options.scroll_speed_max)} * 20;
  const std::string& direction = options.scroll_direction;
  if (direction == "right") {
    // x starts at w and falls to -tw, then wraps. The backslash keeps the comma inside mod() from
    // ending the filter.
    return fmt::format(":x=w-mod(t*{}\\,w+tw):y=h*0.{}", speed, random.integer(10, 80));
  }
  if (direction == "left") {
    return fmt::format(":x=mod(t*{}\\,w+tw)-tw:y=h*0.{}", speed, random.integer(10, 80));
  }
  if (direction == "down") {
    return fmt::format(":x=w*0.{}:y=mod(t*{}\\,h+th)-th", random.integer(10, 80), speed);
  }
  if (direction == "up") {
    return fmt::format(":x=w*0.{}:y=h-mod(t*{}\\,h+th)", random.integer(10, 80), speed);
  }
  // An unknown direction stands still, after the speed draw has already been consumed.
  return still_position(random);
}

}  // namespace

std::string hex_to_ass_color(std::string_view colour) {
  std::string_view hex = without_leading_hashes(colour);
  bool single_bytes = true;
  for (char c : hex) {
    single_bytes = single_bytes && static_cast<unsigned char>(c) < 0x80;
  }
  // Non-ASCII bytes are refused because the two-byte cuts below could split a character.
  if (hex.size() != 6 || !single_bytes) {
    LOG_WARN("Invalid hex color format '{}', using white as fallback", colour);
    return "&H00FFFFFF";
  }
  // "#FF8000" gives "&H000080FF".
  return fmt::format("&H00{}{}{}", hex.substr(4, 2), hex.substr(2, 2), hex.substr(0, 2));
}

std::string subtitle_filter(const SubtitleOptions& options, const std::string& path) {
  return fmt::format(
      "subtitles='{}':force_style='FontName=Arial,FontSize={},PrimaryColour={},"
      "OutlineColour=&H80000000,BackColour=&H40000000,BorderStyle=1,Outline=1,Shadow=1,"
      "MarginV=20'",
      escape_quoted_option(path), options.hardcoding_subtitle_font_size,
      escape_quoted_option(hex_to_ass_color(options.hardcoding_subtitle_font_color)));
}

std::string drawtext_filter(const ScrollingTextOptions& options, RandomSource& random) {
  std::string filter =
      fmt::format("drawtext=text='{}':fontfile='{}':fontsize={}:fontcolor={}",
                  escape_drawtext_text(options.text.value_or("")),
                  escape_quoted_option(platform::overlay_font_for(options.text.value_or(""))),
                  options.font_size, escape_option_token(options.font_color));
  if (options.enable_background) {
    filter += fmt::format(":box=1:boxcolor=0x{}@{}",
                          escape_option_token(without_leading_hashes(options.background_color)),
                          shortest_float_text(options.background_opacity));
  }
  filter += text_position(options, random);
  return filter;
}

std::array<std::string, 2> watermark_entries(const WatermarkOptions& options, int input) {
  // Bottom right is the default, also for unknown names; the branches override only what differs.
  std::string x = "main_w-overlay_w-10";
  std::string y = "main_h-overlay_h-10";
  const std::string& position = options.watermark_position;
  if (position == "top-left") {
    x = "10";
    y = "10";
  } else if (position == "top-right") {
    y = "10";
  } else if (position == "bottom-left") {
    x = "10";
  } else if (position == "center") {
    x = "(main_w-overlay_w)/2";
    y = "(main_h-overlay_h)/2";
  } else if (position == "custom") {
    // The same fraction scales both sizes, so 0 to 100 stays inside the picture: 25 with widths
    // 1920 and 200 gives 480 - 50 = 430.
    std::string cx = shortest_float_text(options.custom_x / 100.0);
    std::string cy = shortest_float_text(options.custom_y / 100.0);
    x = fmt::format("main_w*{}-overlay_w*{}", cx, cx);
    y = fmt::format("main_h*{}-overlay_h*{}", cy, cy);
  }
  // format=rgba supplies the alpha channel that aa then scales. Size is a percentage of the
  // watermark's own width, whereas opacity is already a fraction.
  return {fmt::format("[{}:v]scale=iw*{}:-1,format=rgba,colorchannelmixer=aa={}[watermark]", input,
                      shortest_float_text(options.watermark_size / 100.0),
                      shortest_float_text(options.watermark_opacity)),
          fmt::format("[vout][watermark]overlay={}:{}[final]", x, y)};
}

}  // namespace zc
