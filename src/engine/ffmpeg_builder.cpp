#include "engine/ffmpeg_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/number_text.h"
#include "base/utf8_text.h"
#include "engine/ffmpeg_audio.h"
#include "engine/ffmpeg_filter_text.h"
#include "engine/ffmpeg_overlay.h"
#include "engine/ffmpeg_zoom.h"
#include "platform/arg_limits.h"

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

// The last filters of the picture: even width and height, rounded down, and 4:2:0 in 8 bits,
// which libx264 needs for 4:2:0 and every player takes.
constexpr std::string_view kEvenYuv420 = "crop=trunc(iw/2)*2:trunc(ih/2)*2,format=yuv420p";

// The bytes that the overlay text may take in the filter graph, which reaches ffmpeg as one
// argument; the rest of that argument is kept for the other filters.
constexpr std::size_t kMaxOverlayTextBytes = platform::kMaxArgumentBytes - 32 * 1024;

// Frame rates that the filters accept from a request, and the one taken when it names none.
constexpr double kMinFrameRate = 1;
constexpr double kMaxFrameRate = 240;
constexpr double kDefaultFrameRate = 30;

// Extensions that ffmpeg reads as an image sequence, where "%d" or "%[" in the name is a
// pattern; other files (a GIF among them) are opened by name.
constexpr std::string_view kImageExtensions[] = {
    "bmp", "dds", "dpx", "exr", "hdr", "j2c", "j2k",  "jp2",  "jpc", "jpeg", "jpg",
    "jls", "jxl", "pam", "pbm", "pcx", "pfm", "pgm",  "pic",  "png", "ppm",  "ptx",
    "qoi", "ras", "sgi", "sun", "tga", "tif", "tiff", "webp", "xbm", "xpm",  "xwd"};

const Stream* first_video_stream(const std::vector<Stream>& streams) {
  auto found = std::find_if(streams.begin(), streams.end(),
                            [](const Stream& s) { return s.codec_type == "video"; });
  return found == streams.end() ? nullptr : &*found;
}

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

// The rate at which the filters take the source: the stream's own "r_frame_rate" when it is a
// usable rate, else the probe's fps within the usable rates, 30 when that is absent or not a
// positive number.
double source_frame_rate(const VideoInfo& video, const Stream& source) {
  if (source.frame_rate && *source.frame_rate >= kMinFrameRate &&
      *source.frame_rate <= kMaxFrameRate) {
    return *source.frame_rate;
  }
  if (video.fps && std::isfinite(*video.fps) && *video.fps > 0) {
    return std::clamp(*video.fps, kMinFrameRate, kMaxFrameRate);
  }
  return kDefaultFrameRate;
}

// Two decimals, halves away from zero.
double round_to_hundredths(double value) {
  return std::round(value * 100.0) / 100.0;
}

// A size rounded down to even; sizes below 2 are left for ffmpeg to refuse.
std::int32_t even_below(std::int32_t size) {
  return size >= 2 ? size - size % 2 : size;
}

// The free side that ffmpeg's scale gives for "-2" when the other side of a picture of
// `side` x `other` becomes `fixed`: scaled in proportion, to the nearest even number.
std::int64_t scaled_even(std::int64_t side, std::int64_t other, std::int64_t fixed) {
  return other > 0 ? (fixed * side + other) / (2 * other) * 2 : 0;
}

std::int32_t saturated(std::int64_t size) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(size, 0, std::numeric_limits<std::int32_t>::max()));
}

struct JoinChain {
  std::vector<std::string> entries;
  std::optional<PictureSize> size;  // of the joined picture, when the clip's size is known
};

// Both pictures at the source's frame rate, since stacking inputs of different rates gives an
// output of no usable rate, then scaled in proportion to the source's even height (side by
// side) or width (stacked).
JoinChain join_chain(const VideoConcatOptions& options, PictureSize source,
                     std::optional<PictureSize> clip, double frame_rate) {
  std::string rate = shortest_float_text(frame_rate);
  JoinChain join;
  if (!options.concat_mode || *options.concat_mode == "horizontal") {
    std::int32_t height = even_below(source.height);
    join.entries = {fmt::format("[0:v]fps={},scale=-2:{}:1[v0]", rate, height),
                    fmt::format("[1:v]fps={},scale=-2:{}:1[v1]", rate, height),
                    "[v0][v1]hstack=inputs=2[v]"};
    if (clip) {
      join.size = PictureSize{saturated(scaled_even(source.width, source.height, height) +
                                        scaled_even(clip->width, clip->height, height)),
                              height};
    }
    return join;
  }
  std::int32_t width = even_below(source.width);
  join.entries = {fmt::format("[0:v]fps={},scale={}:-2:1[v0]", rate, width),
                  fmt::format("[1:v]fps={},scale={}:-2:1[v1]", rate, width),
                  "[v0][v1]vstack=inputs=2[v]"};
  if (clip) {
    join.size = PictureSize{width, saturated(scaled_even(source.height, source.width, width) +
                                             scaled_even(clip->height, clip->width, width))};
  }
  return join;
}

// "-i" and the file, read by its name: an image whose name holds "%" is read as one image, not
// as a pattern of a sequence.
void append_input(std::vector<std::string>& args, const std::string& path) {
  if (path.find('%') != std::string::npos) {
    auto dot = path.rfind('.');
    std::string extension = dot == std::string::npos ? "" : ascii_lowercase(path.substr(dot + 1));
    if (std::ranges::find(kImageExtensions, extension) != std::end(kImageExtensions)) {
      append(args, {"-f", "image2", "-pattern_type", "none"});
    }
  }
  append(args, {"-i", file_arg(path)});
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

// How much of a metadata field's name an error text shows.
constexpr std::size_t kShownFieldNameChars = 40;

// The metadata arguments of the output. Each field reaches ffmpeg as one argument "name=value",
// so a field longer than the system takes for one argument is refused by its name.
Result<std::vector<std::string>> metadata_args(const MetadataOptions& options) {
  std::vector<std::string> args;
  const std::string& mode = options.metadata_mode;
  if (mode != "remove" && mode != "custom") {
    return args;
  }
  append(args, {"-map_metadata", "-1"});
  if (mode != "custom") {
    return args;
  }
  std::vector<std::pair<const std::string*, const std::string*>> fields;
  if (options.custom_metadata && options.custom_metadata->is_object()) {
    for (const auto& [name, value] : options.custom_metadata->get_ref<const json::object_t&>()) {
      if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
        fields.emplace_back(&name, &value.get_ref<const std::string&>());
      }
    }
  }
  if (options.custom_fields) {
    for (const CustomField& field : *options.custom_fields) {
      if (!field.key.empty() && !field.value.empty()) {
        fields.emplace_back(&field.key, &field.value);
      }
    }
  }
  for (const auto& [name, value] : fields) {
    std::size_t bytes = name->size() + 1 + value->size();
    if (bytes > platform::kMaxArgumentBytes) {
      return error_text(fmt::format(
          "The metadata field `{}` is too long: written for ffmpeg it takes {} bytes, and at most "
          "{} fit",
          cut_chars(*name, kShownFieldNameChars), bytes, platform::kMaxArgumentBytes));
    }
    append(args, {"-metadata", *name + "=" + *value});
  }
  return args;
}

}  // namespace

std::string file_arg(const std::string& path) {
  return std::filesystem::path(path).is_absolute() ? path : "file:" + path;
}

Result<PictureSize> displayed_picture_size(const std::vector<Stream>& streams) {
  const Stream* stream = first_video_stream(streams);
  if (!stream) {
    return error_text("No video stream found");
  }
  if (!stream->coded_width) {
    return error_text("No width");
  }
  if (!stream->coded_height) {
    return error_text("No height");
  }
  return displayed_size(*stream);
}

bool needs_joined_clip_size(const PrepareFFmpegRequest& request) {
  const FFmpegOptions& options = request.options;
  return options.video_concat_options.enable_concat &&
         options.video_concat_options.concat_video_path &&
         options.random_scaling_options.enable_random_scaling;
}

namespace {

bool same_file(const std::filesystem::path& output, const std::filesystem::path& input) {
  std::error_code ec;
  if (std::filesystem::exists(output, ec)) {
    return std::filesystem::equivalent(output, input, ec);
  }
  auto resolved_output = std::filesystem::weakly_canonical(output, ec);
  if (ec) {
    return false;
  }
  auto resolved_input = std::filesystem::weakly_canonical(input, ec);
  return !ec && resolved_output == resolved_input;
}

}  // namespace

std::optional<std::string> input_named_by_output(const PrepareFFmpegRequest& request) {
  const FFmpegOptions& options = request.options;
  const std::filesystem::path output = request.output_path;
  std::vector<std::string> inputs = {request.video.path};
  if (options.video_concat_options.enable_concat &&
      options.video_concat_options.concat_video_path) {
    inputs.push_back(*options.video_concat_options.concat_video_path);
  }
  const AudioOptions& audio = options.audio_options;
  if (audio.add_background_music && audio.music_file) {
    std::error_code ec;
    if (std::filesystem::is_directory(*audio.music_file, ec)) {
      // Only an existing music file of the folder can be drawn.
      if (std::filesystem::is_regular_file(output, ec) && is_music_file(output)) {
        inputs.push_back((std::filesystem::path(*audio.music_file) / output.filename()).string());
      }
    } else {
      inputs.push_back(*audio.music_file);
    }
  }
  if (options.watermark_options.media_watermark && options.watermark_options.watermark_file) {
    inputs.push_back(*options.watermark_options.watermark_file);
  }
  if (options.subtitle_options.hardcoding_subtitle && request.video.subtitle_info) {
    inputs.push_back(request.video.subtitle_info->path);
  }
  for (const std::string& input : inputs) {
    if (same_file(output, input)) {
      return input;
    }
  }
  return std::nullopt;
}

Result<FfmpegArgs> build_ffmpeg_args(const PrepareFFmpegRequest& request,
                                     const std::string& encoder,
                                     std::optional<PictureSize> clip_size) {
  return build_ffmpeg_args(request, encoder, thread_random_source(), clip_size);
}

Result<FfmpegArgs> build_ffmpeg_args(const PrepareFFmpegRequest& request,
                                     const std::string& encoder, RandomSource& random,
                                     std::optional<PictureSize> clip_size) {
  const VideoInfo& video = request.video;
  const FFmpegOptions& options = request.options;

  auto size = displayed_picture_size(video.streams);
  if (!size) {
    return std::move(size).take_error();
  }
  if (needs_joined_clip_size(request) && !clip_size) {
    return error_text("No size of the joined clip");
  }
  const ScrollingTextOptions& text = options.scrolling_text_options;
  if (text.enable && text.text) {
    std::size_t bytes = escape_drawtext_text(*text.text).size();
    if (bytes > kMaxOverlayTextBytes) {
      return error_text(fmt::format(
          "The overlay text is too long: written for ffmpeg it takes {} bytes, and at most {} fit",
          bytes, kMaxOverlayTextBytes));
    }
  }
  auto metadata = metadata_args(options.metadata_options);
  if (!metadata) {
    return std::move(metadata).take_error();
  }
  const double frame_rate = source_frame_rate(video, *first_video_stream(video.streams));

  std::vector<std::string> args = {"-hide_banner", "-y"};
  append_input(args, video.path);
  std::vector<std::string> graph;
  std::string video_label = "0:v";
  int next_input = 1;
  // The size of the picture that the main chain works on.
  PictureSize picture = *size;

  const VideoConcatOptions& concat = options.video_concat_options;
  if (concat.enable_concat && concat.concat_video_path) {
    append(args, {"-stream_loop", "-1"});
    append_input(args, *concat.concat_video_path);
    JoinChain join = join_chain(concat, *size, clip_size, frame_rate);
    for (auto& entry : join.entries) {
      graph.push_back(std::move(entry));
    }
    if (join.size) {
      picture = *join.size;
    }
    video_label = "[v]";
    next_input = 2;
  }

  const AudioOptions& audio = options.audio_options;
  std::optional<int> music_input;
  if (audio.add_background_music && audio.music_file) {
    auto music = select_music_file(*audio.music_file, random);
    if (music) {
      append(args, {"-stream_loop", "-1"});
      append_input(args, *music);
      music_input = next_input++;
    } else {
      LOG_WARN("Failed to select music file: {}", music.error());
    }
  }

  const WatermarkOptions& watermark = options.watermark_options;
  std::optional<int> watermark_input;
  if (watermark.media_watermark && watermark.watermark_file) {
    append(args, {"-stream_loop", "-1"});
    append_input(args, *watermark.watermark_file);
    watermark_input = next_input;
  }

  const VideoSpeedOptions& speed_options = options.video_speed_options;
  double speed = 1.0;
  if (speed_options.adjust_speed) {
    speed = round_to_hundredths(random.uniform(speed_options.speed_min, speed_options.speed_max));
  }
  const bool sped = speed != 1.0;
  const double duration = video.format.duration / speed;
  // "-t 0.000" would be answered with a file that holds no frame.
  if (!(duration > 0) || !(duration <= kMaxDurationSeconds) ||
      fixed_float_text(duration, 3) == "0.000") {
    return error_text(
        fmt::format("Invalid output duration: {} seconds", shortest_float_text(duration)));
  }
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
  if (text.enable && text.text) {
    filters.push_back(drawtext_filter(text, random));
  }
  if (options.video_effects_options.video_fade_effect) {
    append_fades(options.video_effects_options, duration, random, filters);
  }
  filters.push_back(colour_jitter(random));
  // After a speed change the frames reach the zoom at the source's rate times the speed.
  if (auto zoom = zoom_filter(options.random_scaling_options, duration, frame_rate * speed,
                              picture.width, picture.height, random)) {
    filters.push_back(std::move(*zoom));
  }
  filters.push_back(sharpening(random));
  filters.push_back(
      fmt::format("hqdn3d=1.5:{}:6:6", shortest_float_text(random.uniform(4.0, 10.0))));
  filters.push_back(
      fmt::format("noise=alls={}:allf=t", shortest_float_text(random.uniform(1.0, 10.0))));
  filters.emplace_back(kEvenYuv420);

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
  for (auto& arg : *metadata) {
    args.push_back(std::move(arg));
  }
  for (auto& arg : encoder_quality_args(encoder, video.format.bit_rate)) {
    args.push_back(std::move(arg));
  }
  args.push_back(file_arg(request.output_path));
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
