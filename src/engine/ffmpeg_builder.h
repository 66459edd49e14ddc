#pragma once
// The ffmpeg command line of one random variant of a rendering request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/random_source.h"
#include "engine/request_model.h"

namespace zc {

struct FfmpegArgs {
  std::vector<std::string> args;  // the arguments after the program name
  double output_duration;         // seconds: the source's duration divided by the speed factor
};

struct PictureSize {
  std::int32_t width;
  std::int32_t height;
};

// The size at which ffmpeg shows the first video stream of the list, upright; the errors are
// "No video stream found", "No width" and "No height".
Result<PictureSize> displayed_picture_size(const std::vector<Stream>& streams);

// A path as ffmpeg and ffprobe take the file of that name: one that is not absolute goes behind
// "file:", so that they read from it neither an option nor a protocol ("concat:", "pipe:", "-"
// for standard input).
std::string file_arg(const std::string& path);

// Whether the command needs the size of the clip joined to the source: a join with the zoom
// on, since the zoom works on the joined picture.
bool needs_joined_clip_size(const PrepareFFmpegRequest& request);

// The file that the command reads and the request's output also names, if any: the source,
// the joined clip, the music file or a file that could be drawn from the music folder, the
// watermark, the subtitle file, each where the options use it. Two names name the same file
// when they lead to the same device and inode, or, while the output does not exist, when they
// resolve to the same path.
std::optional<std::string> input_named_by_output(const PrepareFFmpegRequest& request);

// Draws from the calling thread's generator. Its only side effects are listing a music folder
// and warnings in the log. `clip_size` is the joined clip's displayed size, which
// needs_joined_clip_size tells when it is needed.
Result<FfmpegArgs> build_ffmpeg_args(const PrepareFFmpegRequest& request,
                                     const std::string& encoder,
                                     std::optional<PictureSize> clip_size = std::nullopt);
Result<FfmpegArgs> build_ffmpeg_args(const PrepareFFmpegRequest& request,
                                     const std::string& encoder, RandomSource& random,
                                     std::optional<PictureSize> clip_size = std::nullopt);

// The codec, rate-control and pixel-format arguments of a hardware H.264 encoder; empty for
// "libx264" and every name not known here.
std::vector<std::string> encoder_quality_args(std::string_view encoder,
                                              std::optional<double> bit_rate);

// The names of the options that the request switches on, for the usage statistics.
std::vector<std::string> enabled_feature_names(const PrepareFFmpegRequest& request);

}  // namespace zc
