#include "ffmpeg_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "ffmpeg_audio.h"
#include "ffmpeg_filter_text.h"
#include "ffmpeg_overlay.h"
#include "ffmpeg_zoom.h"
#include "log.h"
#include "number_text.h"

namespace zc {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast::ffmpeg_builder";

void append(std::vector<std::string>& list, std::initializer_list<std::string_view> items) {
  for (auto item : items) {
    list.emplace_back(item);
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += separator;
    }
    out += parts[i];
  }
  return out;
}

struct PictureSize {
  std::int32_t width;
  std::int32_t height;
};

// The size at which ffmpeg shows the stream: a quarter turn of display rotation swaps the
// stored width and height, as ffmpeg turns the picture upright on input.
PictureSize displayed_size(const Stream& stream) {
  PictureSize size{*stream.coded_width, *stream.coded_height};
  if (stream.rotation) {
    double turn = std::fmod(std::fabs(*stream.rotation), 180.0);
    if (std::fabs(turn - 90.0) < 1.0) {
      std::swap(size.width, size.height);
    }
  }
  return size;
}

// The source's frames per second, at least 1; 30 when the probe reported none.
double source_frame_rate(const VideoInfo& video) {
  return video.fps ? std::fmax(*video.fps, 1.0) : 30.0;
}

// Two decimals, halves away from zero.
double round_to_hundredths(double value) {
  return std::round(value * 100.0) / 100.0;
}

// Both pictures at the source's frame rate, since stacking inputs of different rates gives an
// output of no usable rate, then at a common height (side by side) or width (stacked).
std::vector<std::string> concat_chain(const VideoConcatOptions& options, PictureSize size,
                                      double frame_rate) {
  std::string rate = shortest_float_text(frame_rate);
  if (!options.concat_mode || *options.concat_mode == "horizontal") {
    return {fmt::format("[0:v]fps={},scale=iw:{}:1[v0]", rate, size.height),
            fmt::format("[1:v]fps={},scale=iw:{}:1[v1]", rate, size.height),
            "[v0][v1]hstack=inputs=2[v]"};
  }
  return {fmt::format("[0:v]fps={},scale={}:ih:1[v0]", rate, size.width),
          fmt::format("[1:v]fps={},scale={}:ih:1[v1]", rate, size.width),
          "[v0][v1]vstack=inputs=2[v]"};
}

void append_fades(const VideoEffectsOptions& options, double duration, RandomSource& random,
                  std::vector<std::string>& filters) {
  double limit = 0.25 * duration;
  double fade_in =
      std::fmin(random.uniform(options.fade_in_duration_min, options.fade_in_duration_max), limit);
  double fade_out = std::fmin(
      random.uniform(options.fade_out_duration_min, options.fade_out_duration_max), limit);
  if (fade_in > 0) {
    filters.push_back(fmt::format("fade=in:st=0:d={}", shortest_float_text(fade_in)));
  }
  if (fade_out > 0) {
    filters.push_back(fmt::format("fade=out:st={}:d={}", shortest_float_text(duration - fade_out),
                                  shortest_float_text(fade_out)));
  }
}

std::string colour_jitter(RandomSource& random) {
  double brightness = random.uniform(-0.05, 0.05);
  double contrast = random.uniform(0.95, 1.05);
  double saturation = random.uniform(0.95, 1.05);
  return fmt::format("eq=brightness={}:contrast={}:saturation={}", shortest_float_text(brightness),
                     shortest_float_text(contrast), shortest_float_text(saturation));
}

std::string sharpening(RandomSource& random) {
  std::string amount = shortest_float_text(random.uniform(1.0, 1.2));
  return fmt::format(
      "unsharp=luma_msize_x=5:luma_msize_y=5:luma_amount={}:chroma_msize_x=5:chroma_msize_y=5:"
      "chroma_amount={}",
      amount, amount);
}

void append_metadata(const MetadataOptions& options, std::vector<std::string>& args) {
  const std::string& mode = options.metadata_mode;
  if (mode != "remove" && mode != "custom") {
    return;
  }
  append(args, {"-map_metadata", "-1"});
  if (mode != "custom") {
    return;
  }
  if (options.custom_metadata && options.custom_metadata->is_object()) {
    for (const auto& [name, value] : options.custom_metadata->get_ref<const json::object_t&>()) {
      if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
        append(args, {"-metadata", name + "=" + value.get_ref<const std::string&>()});
      }
    }
  }
  if (options.custom_fields) {
    for (const CustomField& field : *options.custom_fields) {
      if (!field.key.empty() && !field.value.empty()) {
        append(args, {"-metadata", field.key + "=" + field.value});
      }
    }
  }
}

}  // namespace

Result<FfmpegArgs> build_ffmpeg_args(const PrepareFFmpegRequest& request,
                                     const std::string& encoder) {
  return build_ffmpeg_args(request, encoder, thread_random_source());
}

Result<FfmpegArgs> build_ffmpeg_args(const PrepareFFmpegRequest& request,
                                     const std::string& encoder, RandomSource& random) {
  const VideoInfo& video = request.video;
  const FFmpegOptions& options = request.options;

  auto source = std::find_if(video.streams.begin(), video.streams.end(),
                             [](const Stream& s) { return s.codec_type == "video"; });
  if (source == video.streams.end()) {
    return error_text("No video stream found");
  }
  if (!source->coded_width) {
    return error_text("No width");
  }
  if (!source->coded_height) {
    return error_text("No height");
  }
  const PictureSize size = displayed_size(*source);
  const double frame_rate = source_frame_rate(video);

  std::vector<std::string> args = {"-hide_banner", "-y", "-i", video.path};
  std::vector<std::string> graph;
  std::string video_label = "0:v";
  int next_input = 1;

  const VideoConcatOptions& concat = options.video_concat_options;
  if (concat.enable_concat && concat.concat_video_path) {
    append(args, {"-stream_loop", "-1", "-i", *concat.concat_video_path});
    for (auto& entry : concat_chain(concat, size, frame_rate)) {
      graph.push_back(std::move(entry));
    }
    video_label = "[v]";
    next_input = 2;
  }

  const AudioOptions& audio = options.audio_options;
  std::optional<int> music_input;
  if (audio.add_background_music && audio.music_file) {
    auto music = select_music_file(*audio.music_file, random);
    if (music) {
      append(args, {"-stream_loop", "-1", "-i", *music});
      music_input = next_input++;
    } else {
      LOG_WARN("Failed to select music file: {}", music.error());
    }
  }

  const WatermarkOptions& watermark = options.watermark_options;
  std::optional<int> watermark_input;
  if (watermark.media_watermark && watermark.watermark_file) {
    append(args, {"-stream_loop", "-1", "-i", *watermark.watermark_file});
    watermark_input = next_input;
  }

  const VideoSpeedOptions& speed_options = options.video_speed_options;
  double speed = 1.0;
  if (speed_options.adjust_speed) {
    speed = round_to_hundredths(random.uniform(speed_options.speed_min, speed_options.speed_max));
  }
  const bool sped = speed != 1.0;
  const double duration = video.format.duration / speed;
  const bool source_has_audio =
      std::any_of(video.streams.begin(), video.streams.end(),
                  [](const Stream& s) { return s.codec_type == "audio"; });

  for (auto& entry : audio_chain(audio, speed, source_has_audio, music_input, random)) {
    graph.push_back(std::move(entry));
  }

  std::vector<std::string> filters;
  if (sped) {
    filters.push_back(fmt::format("setpts={}*PTS", shortest_float_text(1.0 / speed)));
  }
  if (options.subtitle_options.hardcoding_subtitle && video.subtitle_info) {
    filters.push_back(subtitle_filter(options.subtitle_options, video.subtitle_info->path));
  }
  const ScrollingTextOptions& text = options.scrolling_text_options;
  if (text.enable && text.text) {
    filters.push_back(drawtext_filter(text, random));
  }
  if (options.video_effects_options.video_fade_effect) {
    append_fades(options.video_effects_options, duration, random, filters);
  }
  filters.push_back(colour_jitter(random));
  // After a speed change the frames reach the zoom at the source's rate times the speed.
  if (auto zoom = zoom_filter(options.random_scaling_options, duration, frame_rate * speed,
                              size.width, size.height, random)) {
    filters.push_back(std::move(*zoom));
  }
  filters.push_back(sharpening(random));
  filters.push_back(
      fmt::format("hqdn3d=1.5:{}:6:6", shortest_float_text(random.uniform(4.0, 10.0))));
  filters.push_back(
      fmt::format("noise=alls={}:allf=t", shortest_float_text(random.uniform(1.0, 10.0))));

  if (video_label.empty() || video_label.front() != '[') {
    video_label = "[" + video_label + "]";
  }
  graph.push_back(video_label + join(filters, ",") + "[vout]");

  std::string output_label = "[vout]";
  if (watermark_input) {
    for (auto& entry : watermark_entries(watermark, *watermark_input)) {
      graph.push_back(std::move(entry));
    }
    output_label = "[final]";
  }

  append(args, {"-filter_complex", join(graph, ";"), "-map", output_label});
  if (music_input || (sped && source_has_audio)) {
    append(args, {"-map", "[aout]"});
  } else if (source_has_audio) {
    append(args, {"-map", "0:a"});
  }
  append(args, {"-t", fixed_float_text(duration, 3)});
  append_metadata(options.metadata_options, args);
  for (auto& arg : encoder_quality_args(encoder, video.format.bit_rate)) {
    args.push_back(std::move(arg));
  }
  args.push_back(request.output_path);
  return FfmpegArgs{std::move(args), duration};
}

std::vector<std::string> encoder_quality_args(std::string_view encoder,
                                              std::optional<double> bit_rate) {
  std::vector<std::string> args = {"-c:v", std::string(encoder)};
  if (encoder == "h264_nvenc") {
    append(args, {"-preset", "p4", "-rc", "vbr", "-cq", "23", "-b:v", "0"});
  } else if (encoder == "h264_qsv") {
    append(args, {"-global_quality", "23"});
  } else if (encoder == "h264_amf") {
    append(args,
           {"-quality", "balanced", "-rc", "cqp", "-qp_i", "23", "-qp_p", "23", "-qp_b", "23"});
  } else if (encoder == "h264_videotoolbox") {
    double rate = bit_rate && std::isfinite(*bit_rate) && *bit_rate > 0 ? *bit_rate : 8'000'000.0;
    rate = std::round(std::clamp(rate, 2'000'000.0, 20'000'000.0));
    append(args, {"-b:v", fmt::format("{}", static_cast<std::uint64_t>(rate))});
  } else {
    return {};
  }
  append(args, {"-pix_fmt", "nv12"});
  return args;
}

std::vector<std::string> enabled_feature_names(const PrepareFFmpegRequest& request) {
  const FFmpegOptions& o = request.options;
  const std::string& mode = o.metadata_options.metadata_mode;
  const std::pair<bool, const char*> table[] = {
      {o.video_effects_options.video_fade_effect, "fade"},
      {o.video_speed_options.adjust_speed, "speed"},
      {o.random_scaling_options.enable_random_scaling, "random_scaling"},
      {o.video_concat_options.enable_concat, "concat"},
      {o.audio_options.adjust_volume, "volume"},
      {o.audio_options.add_background_music, "background_music"},
      {o.watermark_options.media_watermark, "watermark"},
      {o.scrolling_text_options.enable, "scrolling_text"},
      {mode == "remove", "metadata_remove"},
      {mode == "custom", "metadata_custom"},
  };
  std::vector<std::string> names;
  for (const auto& [on, name] : table) {
    if (on) {
      names.emplace_back(name);
    }
  }
  return names;
}

}  // namespace zc
