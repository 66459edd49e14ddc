#include "engine/ffmpeg_progress.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf8_text.h"
#include "platform/write_refusals.h"

namespace zc {

std::optional<std::int64_t> parse_out_time_us(std::string_view line) {
  auto equals = line.find('=');
  if (equals == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view key = line.substr(0, equals);
  if (key != "out_time_us" && key != "out_time_ms") {
    return std::nullopt;
  }
  std::string_view value = trim_unicode_space(line.substr(equals + 1));
  // from_chars takes a '-' but no '+'; a '+' must be followed by a digit.
  if (value.starts_with('+')) {
    value.remove_prefix(1);
    if (value.empty() || value.front() < '0' || value.front() > '9') {
      return std::nullopt;
    }
  }
  std::int64_t micros = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), micros);
  if (error != std::errc() || end != value.data() + value.size()) {
    return std::nullopt;
  }
  return micros;
}

ProgressThrottle::ProgressThrottle(double total_us, Clock::time_point now)
    : total_us_(total_us), last_(now - kProgressInterval) {}

std::optional<double> ProgressThrottle::on_line(std::string_view line, Clock::time_point now) {
  if (ended_) {
    return std::nullopt;
  }
  if (trim_unicode_space(line) == "progress=end") {
    ended_ = true;
    return 1.0;
  }
  auto micros = parse_out_time_us(line);
  if (!micros || !(total_us_ > 0) || now - last_ < kProgressInterval) {
    return std::nullopt;
  }
  last_ = now;
  return std::clamp(static_cast<double>(*micros) / total_us_, 0.0, 1.0);
}

namespace {

// The reason of the last line for which `reports(line, reason)` holds, the reason being the
// text after the line's last ": " (the whole line without one), so that a ": " in a path
// before it is no cut. Lines end at "\n" or "\r"; the bracketed prefixes that name the
// component ("[out#0/mp4 @ 0x55d0c8e0] ", ffmpeg 6.1 and later) are left out.
template <class Reports>
std::optional<std::string> last_reason(std::string_view errors, Reports reports) {
  std::optional<std::string> found;
  while (!errors.empty()) {
    std::string_view line = errors.substr(0, errors.find_first_of("\r\n"));
    errors.remove_prefix(std::min(errors.size(), line.size() + 1));
    while (line.starts_with('[') && line.find("] ") != std::string_view::npos) {
      line.remove_prefix(line.find("] ") + 2);
    }
    auto colon = line.rfind(": ");
    std::string_view reason = colon == std::string_view::npos ? line : line.substr(colon + 2);
    if (reports(line, reason)) {
      found = std::string(reason);
    }
  }
  return found;
}

bool starts_with_any(std::string_view line, std::span<const std::string_view> starts) {
  return std::ranges::any_of(starts,
                             [&](std::string_view start) { return line.starts_with(start); });
}

// The lines of a failed write of the output's end or of its closing, after which ffmpeg
// still exits 0.
constexpr std::array<std::string_view, 2> kUnwrittenEndReports = {"Error writing trailer",
                                                                  "Error closing file"};
// The lines of a failed open or write of the output after which ffmpeg exits with an error.
// Before 6.1 a failed open is reported as "{output}: {reason}" instead.
constexpr std::array<std::string_view, 4> kFailedWriteReports = {
    "Error opening output", "Could not write header", "av_interleaved_write_frame()",
    "Error submitting a packet to the muxer"};

}  // namespace

std::optional<std::string> output_write_error(std::string_view errors) {
  return last_reason(errors, [](std::string_view line, std::string_view) {
    return starts_with_any(line, kUnwrittenEndReports);
  });
}

std::optional<std::string> output_refusal(std::string_view errors, std::string_view output) {
  return last_reason(errors, [&](std::string_view line, std::string_view reason) {
    bool of_output = starts_with_any(line, kUnwrittenEndReports) ||
                     starts_with_any(line, kFailedWriteReports) ||
                     line.substr(0, line.size() - reason.size()) == fmt::format("{}: ", output);
    return of_output && platform::is_write_refusal(reason);
  });
}

std::string tail_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) {
    return std::string(text);
  }
  std::size_t start = text.size() - max_bytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    ++start;
  }
  return std::string(text.substr(start));
}

void ErrorOutput::append(std::string_view bytes) {
  total_ += bytes.size();
  std::size_t to_head = std::min(bytes.size(), kHeadBytes - head_.size());
  head_.append(bytes.substr(0, to_head));
  bytes.remove_prefix(to_head);
  if (bytes.size() >= kTailBytes) {
    tail_.assign(bytes.substr(bytes.size() - kTailBytes));
    return;
  }
  tail_.append(bytes);
  if (tail_.size() > 2 * kTailBytes) {
    tail_.erase(0, tail_.size() - kTailBytes);
  }
}

std::string_view ErrorOutput::kept_tail() const {
  std::string_view tail = tail_;
  return tail.size() > kTailBytes ? tail.substr(tail.size() - kTailBytes) : tail;
}

std::string ErrorOutput::tail_text(std::size_t max_bytes) const {
  if (left_out() == 0) {
    return tail_utf8(utf8_lossy(head_ + std::string(kept_tail())), max_bytes);
  }
  // Decoding settles within 3 bytes of a cut, so the kept end decodes as the whole would.
  return tail_utf8(utf8_lossy(kept_tail()), max_bytes);
}

std::string ErrorOutput::log_text() const {
  if (left_out() == 0) {
    return utf8_lossy(head_ + std::string(kept_tail()));
  }
  return utf8_lossy(head_) + fmt::format("\n[{} bytes left out]\n", left_out()) +
         utf8_lossy(kept_tail());
}

boost::asio::awaitable<ErrorOutput> read_stderr_to_end(boost::asio::readable_pipe& pipe) {
  ErrorOutput output;
  std::array<char, 65536> buffer;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(
        boost::asio::buffer(buffer), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    output.append(std::string_view(buffer.data(), n));
    if (ec) {
      co_return output;
    }
  }
}

}  // namespace zc
