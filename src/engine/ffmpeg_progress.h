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
// position at once, and 1.0 at the first "progress=end" whatever the interval; nothing after it.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  ProgressThrottle(double total_us, Clock::time_point now);
  // The fraction to report for this line, if any.
  std::optional<double> on_line(std::string_view line, Clock::time_point now);

 private:
  double total_us_;
  Clock::time_point last_;
  bool ended_ = false;
};

// The longest progress line read; ffmpeg's are a few dozen bytes.
inline constexpr std::size_t kMaxProgressLine = 64 * 1024;

// Splits a byte stream into lines that end at "\n", with a "\r" before it dropped. A line of
// more than `max_line` bytes before its "\n" is dropped whole, so that a stream without line
// ends holds no more than that. Each byte is searched once, however long its line.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}

  // Hands each line that `chunk` completes to on_line, which answers whether to go on; false
  // when it stopped.
  template <class OnLine>
  bool feed(std::string_view chunk, OnLine&& on_line) {
    if (dropping_) {
      auto end = chunk.find('\n');
      if (end == std::string_view::npos) {
        return true;
      }
      dropping_ = false;
      chunk.remove_prefix(end + 1);
    }
    std::size_t searched = pending_.size();
    pending_.append(chunk);
    std::size_t start = 0;
    for (auto end = pending_.find('\n', searched); end != std::string::npos;
         end = pending_.find('\n', start)) {
      std::string_view line(pending_.data() + start, end - start);
      start = end + 1;
      if (line.size() > max_line_) {
        continue;
      }
      if (line.ends_with('\r')) {
        line.remove_suffix(1);
      }
      if (!on_line(line)) {
        return false;
      }
    }
    pending_.erase(0, start);
    if (pending_.size() > max_line_) {
      pending_.clear();
      dropping_ = true;
    }
    return true;
  }

  // The last line, which has no "\n", when there is one.
  std::optional<std::string_view> rest() const {
    return pending_.empty() ? std::nullopt : std::optional<std::string_view>(pending_);
  }

 private:
  std::size_t max_line_;
  std::string pending_;
  bool dropping_ = false;  // within a line past the bound, until its "\n"
};

// The last at most `max_bytes` bytes of the text, starting at a character boundary.
std::string tail_utf8(std::string_view text, std::size_t max_bytes);

// What is kept of a process's error output: its beginning and its end, and how many bytes
// between them were left out, so that a process that writes without end cannot fill memory.
class ErrorOutput {
 public:
  static constexpr std::size_t kHeadBytes = 32 * 1024;
  // Enough for the answer's tail, whose first characters may begin up to 3 bytes earlier.
  static constexpr std::size_t kTailBytes = 16 * 1024;

  void append(std::string_view bytes);
  std::uint64_t left_out() const { return total_ - head_.size() - kept_tail().size(); }
  // The last at most `max_bytes` (at most kTailBytes - 3) bytes of the whole output read as
  // text with U+FFFD for invalid UTF-8, cut as tail_utf8 cuts.
  std::string tail_text(std::size_t max_bytes) const;
  // The whole output as text, or its beginning, a line that tells how many bytes were left
  // out, and its end.
  std::string log_text() const;

 private:
  std::string_view kept_tail() const;

  std::string head_;
  std::string tail_;  // holds up to twice kTailBytes; its last kTailBytes count
  std::uint64_t total_ = 0;
};

// The reason of the last line in which ffmpeg reports that it could not write the end of its
// output or close it ("Error writing trailer of {}: {}", "Error closing file {}: {}"), which it
// does and still exits 0; nothing when there is none. The reason follows the line's last ": ",
// whatever the path before it holds. Lines end at "\n" or "\r"; a line may begin with bracketed
// prefixes naming the component ("[out#0/mp4 @ 0x55d0c8e0] ").
std::optional<std::string> output_write_error(std::string_view errors);

// The reason of the last line in which ffmpeg reports that its output's file system refused to
// open, write (its header, a packet, its trailer) or close it (platform::is_write_refusal): the
// folder's failure, not the encoder's. `output` is the output as ffmpeg was given it. Lines are
// read as output_write_error reads them.
std::optional<std::string> output_refusal(std::string_view errors, std::string_view output);

// Reads the pipe to its end, or up to a read error or its closing.
boost::asio::awaitable<ErrorOutput> read_stderr_to_end(boost::asio::readable_pipe& pipe);

}  // namespace zc
