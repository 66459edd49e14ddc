#pragma once
// Reading what a rendering ffmpeg writes: the machine-readable progress lines of its standard
// output, throttled into progress fractions, and its error output.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

namespace zc {

// The least time between two progress reports of one job; the end is always reported.
inline constexpr std::chrono::milliseconds kProgressInterval{300};

// The microseconds of an "out_time_us=" or "out_time_ms=" line (ffmpeg writes microseconds
// under both keys); nothing for any other line or a value that is not a signed 64-bit integer.
std::optional<std::int64_t> parse_out_time_us(std::string_view line);

// Turns progress lines into fractions of the output time: at most one per interval, the first
// position at once, and 1.0 at "progress=end" whatever the interval.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  ProgressThrottle(double total_us, Clock::time_point now);
  // The fraction to report for this line, if any.
  std::optional<double> on_line(std::string_view line, Clock::time_point now);

 private:
  double total_us_;
  Clock::time_point last_;
};

// The last at most `max_bytes` bytes of the text, starting at a character boundary.
std::string tail_utf8(std::string_view text, std::size_t max_bytes);

// Reads the pipe to its end, or up to a read error, as text with U+FFFD for invalid UTF-8.
boost::asio::awaitable<std::string> read_stderr_to_end(boost::asio::readable_pipe& pipe);

}  // namespace zc
