#pragma once
// The ffmpeg command line of one random variant of a rendering request.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "random_source.h"
#include "request_model.h"
#include "result.h"

namespace zc {

struct FfmpegArgs {
  std::vector<std::string> args;  // the arguments after the program name
  double output_duration;         // seconds: the source's duration divided by the speed factor
};

// Draws from the calling thread's generator. Its only side effects are listing a music folder
// and warnings in the log.
Result<FfmpegArgs> build_ffmpeg_args(const PrepareFFmpegRequest& request,
                                     const std::string& encoder);
Result<FfmpegArgs> build_ffmpeg_args(const PrepareFFmpegRequest& request,
                                     const std::string& encoder, RandomSource& random);

// The codec, rate-control and pixel-format arguments of a hardware H.264 encoder; empty for
// "libx264" and every name not known here.
std::vector<std::string> encoder_quality_args(std::string_view encoder,
                                              std::optional<double> bit_rate);

// The names of the options that the request switches on, for the usage statistics.
std::vector<std::string> enabled_feature_names(const PrepareFFmpegRequest& request);

}  // namespace zc
