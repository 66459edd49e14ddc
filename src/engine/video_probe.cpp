#include "engine/video_probe.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <string_view>
#include <vector>

#include "base/folder_call.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/program_end.h"
#include "base/utf8_text.h"
#include "base/window_thread.h"
#include "engine/ffmpeg_batch.h"
#include "engine/ffmpeg_builder.h"
#include "engine/request_model.h"
#include "local/file_commands.h"
#include "platform/process.h"

namespace zc {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast";

std::uint32_t saturating_u32(double value) {
  if (!(value > 0)) {  // negative, zero or NaN
    return 0;
  }
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  return value >= kMax ? std::numeric_limits<std::uint32_t>::max()
                       : static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> fps_of_rate(std::string_view rate) {
  auto value = rate_of_text(rate);
  if (!value) {
    return std::nullopt;
  }
  return saturating_u32(std::round(*value));
}

ProbeResult unprobed(std::string file_path, std::string file_name) {
  ProbeResult result;
  result.name = std::move(file_name);
  result.path = std::move(file_path);
  return result;
}

ProbeResult failed(ProbeResult result, std::string message) {
  result.corrupted = true;
  result.error_message = std::move(message);
  return result;
}

}  // namespace

json probe_result_json(const ProbeResult& result) {
  json out = {{"name", result.name},
              {"path", result.path},
              {"corrupted", result.corrupted},
              {"error_message", result.error_message}};
  if (result.format) {
    out["format"] = *result.format;
  }
  if (result.fps) {
    out["fps"] = *result.fps;
  }
  if (result.streams) {
    out["streams"] = *result.streams;
  }
  return out;
}

std::optional<std::uint32_t> first_video_fps(const json& streams) {
  if (!streams.is_array()) {
    return std::nullopt;
  }
  for (const json& stream : streams) {
    if (!stream.is_object()) {
      continue;
    }
    auto type = stream.find("codec_type");
    if (type == stream.end() || *type != "video") {
      continue;
    }
    auto rate = stream.find("avg_frame_rate");
    if (rate == stream.end() || !rate->is_string()) {
      return std::nullopt;
    }
    return fps_of_rate(rate->get_ref<const std::string&>());
  }
  return std::nullopt;
}

boost::asio::awaitable<ProbeResult> run_ffprobe(std::string file_path, std::string file_name,
                                                std::size_t max_output, ProbeTracker track,
                                                std::chrono::milliseconds limit) {
  ProbeResult result = unprobed(std::move(file_path), std::move(file_name));
  LOG_INFO("Probing video with ffprobe: {}", result.path);
  // A FIFO or a device could hold ffprobe without end; a missing path is left to ffprobe.
  // Named before the co_await: GCC 12 frees a lambda made into a function in its arguments early.
  std::function<Result<bool>(FolderSteps&)> look = [path = result.path](FolderSteps&) {
    expect_off_window_thread("run_ffprobe");
    std::error_code ec;
    auto type = std::filesystem::status(path, ec).type();
    return Result<bool>(!ec && type != std::filesystem::file_type::regular);
  };
  Result<bool> refused = co_await folder_call<bool>(folder_of_entry(result.path), std::move(look));
  if (!refused) {
    co_return failed(std::move(result), refused.error());
  }
  if (*refused) {
    co_return failed(std::move(result), "Failed to read video file");
  }
  auto child = platform::spawn_process("ffprobe",
                                       {"-v", "quiet", "-print_format", "json", "-show_format",
                                        "-show_streams", file_arg(result.path)},
                                       platform::OnDrop::leave_running);
  if (!child) {
    co_return failed(std::move(result), "Error executing ffprobe: " + child.error());
  }
  std::function<void()> ended;
  if (track) {
    track(child->id(), true);
    ended = [&] { track(child->id(), false); };
  }
  auto outcome = co_await platform::collect_output_within(
      *child, limit, platform::TimeBound::without_reads, max_output, ended);
  if (!outcome) {
    co_return failed(std::move(result), "Error executing ffprobe: timed out");
  }
  auto& output = *outcome;
  if (!output) {
    co_return failed(std::move(result), "Error executing ffprobe: " + output.error());
  }
  if (output->code != 0) {
    std::string text = utf8_lossy(output->err);
    co_return failed(std::move(result), text.empty() ? "Failed to read video file" : text);
  }
  auto value = parse_json_document(utf8_lossy(output->out), DuplicateKeys::last_wins);
  if (!value) {
    co_return failed(std::move(result), "Failed to parse ffprobe output: " + value.error());
  }
  if (value->is_object()) {
    if (auto format = value->find("format"); format != value->end()) {
      result.format = *format;
    }
    if (auto streams = value->find("streams"); streams != value->end()) {
      result.streams = *streams;
      result.fps = first_video_fps(*streams);
    }
  }
  co_return result;
}

boost::asio::awaitable<Result<json>> probe_video(AppHandle& app, std::string file_path,
                                                 std::string file_name) {
  if (Status installed = resolve_binary(app, "ffprobe"); !installed) {
    co_return probe_result_json(
        failed(unprobed(std::move(file_path), std::move(file_name)), installed.error()));
  }
  ProbeResult result = co_await run_ffprobe(std::move(file_path), std::move(file_name),
                                            kMaxProbeOutput, track_program_process);
  // The file is not known to be damaged when the program's end cut the probe.
  if (result.corrupted && program_ending()) {
    co_return error_text("probe_video: the program is ending");
  }
  co_return probe_result_json(result);
}

}  // namespace zc
