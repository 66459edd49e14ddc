#pragma once
// Which hardware H.264 encoders work on this machine: each candidate encodes a few frames of
// a synthetic picture; the usable list is found once per run.

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/app_handle.h"
#include "base/json_read.h"
#include "base/result.h"

namespace zc {

// The candidates, in probe and preference order.
inline constexpr std::array<std::string_view, 3> HARDWARE_ENCODERS = {"h264_nvenc", "h264_qsv",
                                                                      "h264_amf"};

// How long one candidate's test encode may take.
inline constexpr std::chrono::milliseconds kEncoderTestLimit = std::chrono::seconds(20);

// The most that a test encode may write on either output: far above the few error lines it
// prints.
inline constexpr std::size_t kMaxEncoderTestOutput = std::size_t{1} << 20;

// The ffmpeg arguments of one candidate's test encode.
std::vector<std::string> encoder_test_args(std::string_view encoder);

// Tests the candidates one after the other and returns those that work, in candidate order.
// The test encodes are registered as render processes, so that a stop or the program's end
// ends them; a stop during the probe ends it with none.
boost::asio::awaitable<std::optional<std::vector<std::string>>> probe_hardware_encoders(
    std::chrono::milliseconds limit = kEncoderTestLimit);

// A list of usable encoders filled at most once: the first caller probes, callers that come
// meanwhile wait for that probe, later callers get the stored list at once. A probe cut short
// by a stop answers an empty list and stores nothing.
class UsableEncoderCell {
 public:
  explicit UsableEncoderCell(std::chrono::milliseconds limit = kEncoderTestLimit);
  boost::asio::awaitable<std::vector<std::string>> get_or_fill();

 private:
  std::optional<std::vector<std::string>> stored();

  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::optional<std::vector<std::string>> list_;
  // Capacity one: holding its only slot is holding the right to fill. Waiting for the slot
  // suspends the caller instead of blocking its worker thread.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> filling_;
};

// The process's list of usable hardware encoders (USABLE_ENCODERS), found once per run.
UsableEncoderCell& usable_encoders();

// Command body: the usable encoder names, once ffmpeg is installed.
boost::asio::awaitable<Result<json>> detect_encoders(AppHandle& app);

}  // namespace zc
