#pragma once
// Inspecting an imported video with ffprobe: its container format, its streams and the frame
// rate of its first video stream, or why it cannot be read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/app_handle.h"
#include "base/json_read.h"
#include "base/result.h"

namespace zc {

struct ProbeResult {
  std::string name;
  std::string path;
  bool corrupted = false;
  std::string error_message;
  std::optional<json> format;
  std::optional<std::uint32_t> fps;
  std::optional<json> streams;
};

// The members that are not set are left out.
json probe_result_json(const ProbeResult& result);

// The rounded average frame rate of the first stream whose "codec_type" is "video", when its
// "avg_frame_rate" is a text "a/b" of two numbers with b not 0.
std::optional<std::uint32_t> first_video_fps(const json& streams);

// The most that ffprobe may write on either output: far above any real answer, and what the
// page's bridge carries.
inline constexpr std::size_t kMaxProbeOutput = std::size_t{16} << 20;

// Told of the ffprobe process: with running true once it has started, with false once it has
// ended and before it is reaped.
using ProbeTracker = std::function<void(std::uint32_t pid, bool running)>;

// How long ffprobe may go on without reading: far above what a slow network folder keeps it
// waiting for one read, while a file that makes it wait without end, such as a playlist naming
// a FIFO, still gets an answer.
inline constexpr std::chrono::milliseconds kProbeLimit = std::chrono::seconds(30);

// Runs ffprobe on the file and fills the result from its answer. An output past `max_output`,
// or `limit` passing in which ffprobe read nothing, marks the file corrupted and ends ffprobe.
boost::asio::awaitable<ProbeResult> run_ffprobe(std::string file_path, std::string file_name,
                                                std::size_t max_output = kMaxProbeOutput,
                                                ProbeTracker track = {},
                                                std::chrono::milliseconds limit = kProbeLimit);

// Command body: a ProbeResult; problems mark the video as corrupted. ffprobe is no work of a
// batch: a stop leaves it alone, while the program's end ends it, and a probe cut so fails
// with "probe_video: the program is ending" instead of naming the file damaged.
boost::asio::awaitable<Result<json>> probe_video(AppHandle& app, std::string file_path,
                                                 std::string file_name);

}  // namespace zc
