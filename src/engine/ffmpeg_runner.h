#pragma once
// Rendering one variant: the job runner with its progress events, the encoder choice with
// the fall-back from a failing hardware encoder to the CPU encoder, and the usage counts.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/app_handle.h"
#include "base/json_read.h"
#include "base/result.h"
#include "engine/request_model.h"

namespace zc {

inline constexpr std::string_view kCpuEncoder = "libx264";
// Consecutive failures after which an encoder is no longer chosen.
inline constexpr std::uint32_t kEncoderFailureLimit = 3;
// How much of the error output travels back to the page and into a failure row.
inline constexpr std::size_t kStderrTailBytes = 8192;
// How long a job waits for its process to end once its batch was stopped. A killed process whose
// close of its output waits on the folder's server ends only once the server answers: the job
// then answers without it, and the process is reaped, and its staged output removed, after.
inline constexpr std::chrono::milliseconds kStoppedProcessBound{1000};

struct FFmpegResult {
  // -1 when the job never started because its batch was stopped, or when its process, stopped,
  // had not ended within kStoppedProcessBound
  std::int32_t code = 0;
  std::string stdout_text;
  std::string stderr_text;
  std::string encoder;
  bool stopped = false;
  // Why the output of a hardware encoder is not whole though ffmpeg exited 0 and the disk
  // reported no failure (an empty file): the run failed, and is re-run on the CPU encoder.
  std::optional<std::string> unwritten;
};

json ffmpeg_result_json(const FFmpegResult& result);

// The encoder to run with: "libx264" for "", "cpu" and "libx264"; otherwise from the usable
// hardware encoders, skipping those that failed too often in a row.
boost::asio::awaitable<std::string> select_encoder(std::string requested);

// ENCODER_FAILURES: consecutive failed runs per hardware encoder.
std::uint32_t encoder_failure_count(std::string_view name);
void update_encoder_failures(std::string_view name, bool success);

// Usage counts of one finished job.
void record_job_usage(const PrepareFFmpegRequest& request, std::string_view mode,
                      std::string_view encoder, bool success);

// Command body.
boost::asio::awaitable<Result<json>> execute_ffmpeg(AppHandle& app, json request_data,
                                                    std::optional<std::string> job_id,
                                                    std::optional<std::uint64_t> batch_token);

}  // namespace zc
