#pragma once
// The rendering request as the page sends it in `requestData`, and its readers.
//
// Every record is read from a JSON object by key (keys in byte order, undeclared keys skipped,
// missing keys settled afterwards in declaration order) or from a JSON array by position.
// Numbers may be JSON numbers or numeric texts; those that reach ffmpeg as they are must be
// finite and within the range of what they mean. The first failure ends the reading with its
// text; nothing of the request survives it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/result.h"

namespace zc {

struct Stream {
  std::string codec_type;
  std::optional<std::int32_t> coded_width;
  std::optional<std::int32_t> coded_height;
  // Display rotation in degrees, from the probe's "Display Matrix" side data (object form
  // only); absent when the stream carries none.
  std::optional<double> rotation;
  // Frames per second from the probe's "r_frame_rate" text "a/b" (object form only); absent
  // when the stream carries none that reads as a number.
  std::optional<double> frame_rate;

  bool operator==(const Stream&) const = default;
};

struct Format {
  double duration = 0;
  std::optional<double> bit_rate;

  bool operator==(const Format&) const = default;
};

struct SubtitleInfo {
  std::string path;

  bool operator==(const SubtitleInfo&) const = default;
};

struct VideoInfo {
  std::string path;
  std::vector<Stream> streams;
  Format format;
  std::optional<double> fps;
  std::optional<SubtitleInfo> subtitle_info;

  bool operator==(const VideoInfo&) const = default;
};

struct CustomField {
  std::string key;
  std::string value;

  bool operator==(const CustomField&) const = default;
};

// The members below hold the empty value of a group whose key is missing from `options`;
// a group that is present takes per-key defaults for its missing keys.

struct VideoConcatOptions {
  bool enable_concat = false;
  std::optional<std::string> concat_video_path;
  std::optional<std::string> concat_mode;

  bool operator==(const VideoConcatOptions&) const = default;
};

struct AudioOptions {
  bool add_background_music = false;
  std::optional<std::string> music_file;
  bool adjust_volume = false;
  std::int32_t volume_level_min = 0;
  std::int32_t volume_level_max = 0;
  std::int32_t background_music_volume_min = 0;
  std::int32_t background_music_volume_max = 0;

  bool operator==(const AudioOptions&) const = default;
};

struct WatermarkOptions {
  bool media_watermark = false;
  std::optional<std::string> watermark_file;
  double watermark_size = 0;
  std::string watermark_position;
  double custom_x = 0;
  double custom_y = 0;
  double watermark_opacity = 0;

  bool operator==(const WatermarkOptions&) const = default;
};

struct SubtitleOptions {
  bool hardcoding_subtitle = false;
  std::int32_t hardcoding_subtitle_font_size = 0;
  std::string hardcoding_subtitle_font_color;

  bool operator==(const SubtitleOptions&) const = default;
};

struct ScrollingTextOptions {
  bool enable = false;
  std::optional<std::string> text;
  std::int32_t font_size = 0;
  std::string font_color;
  bool enable_background = false;
  std::string background_color;
  double background_opacity = 0;
  bool scrolling = false;
  std::string scroll_direction;
  std::int32_t scroll_speed_min = 0;
  std::int32_t scroll_speed_max = 0;

  bool operator==(const ScrollingTextOptions&) const = default;
};

struct VideoEffectsOptions {
  bool video_fade_effect = false;
  double fade_in_duration_min = 0;
  double fade_in_duration_max = 0;
  double fade_out_duration_min = 0;
  double fade_out_duration_max = 0;

  bool operator==(const VideoEffectsOptions&) const = default;
};

struct MetadataOptions {
  std::string metadata_mode;
  std::optional<json> custom_metadata;
  std::optional<std::vector<CustomField>> custom_fields;

  bool operator==(const MetadataOptions&) const = default;
};

struct VideoSpeedOptions {
  bool adjust_speed = false;
  double speed_min = 0;
  double speed_max = 0;

  bool operator==(const VideoSpeedOptions&) const = default;
};

struct RandomScalingOptions {
  bool enable_random_scaling = false;
  std::int32_t segment_count = 0;
  double scale_min = 0;
  double scale_max = 0;
  double segment_duration_min = 0;
  double segment_duration_max = 0;

  bool operator==(const RandomScalingOptions&) const = default;
};

struct FFmpegOptions {
  VideoConcatOptions video_concat_options;
  AudioOptions audio_options;
  WatermarkOptions watermark_options;
  SubtitleOptions subtitle_options;
  ScrollingTextOptions scrolling_text_options;
  VideoEffectsOptions video_effects_options;
  MetadataOptions metadata_options;
  VideoSpeedOptions video_speed_options;
  RandomScalingOptions random_scaling_options;

  bool operator==(const FFmpegOptions&) const = default;
};

struct PrepareFFmpegRequest {
  VideoInfo video;
  bool is_preview = false;
  std::string output_path;
  FFmpegOptions options;
  std::optional<std::string> encoder;

  bool operator==(const PrepareFFmpegRequest&) const = default;
};

// The longest time ffmpeg takes, in seconds: it counts time in microseconds in 64 bits.
inline constexpr double kMaxDurationSeconds = 9'223'372'036'854.0;

Result<PrepareFFmpegRequest> read_prepare_ffmpeg_request(const json& value);

// The probe's "streams" list, read as the request reads the source's.
Result<std::vector<Stream>> read_streams(const json& value);

// The value of a probe's rate text "a/b" of two numbers with b not 0.
std::optional<double> rate_of_text(std::string_view rate);

}  // namespace zc
