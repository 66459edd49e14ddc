#include "ffmpeg_progress.h"

#include <algorithm>
#include <charconv>

#include "platform/process.h"
#include "utf8_text.h"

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
  if (trim_unicode_space(line) == "progress=end") {
    last_ = now;
    return 1.0;
  }
  auto micros = parse_out_time_us(line);
  if (!micros || !(total_us_ > 0) || now - last_ < kProgressInterval) {
    return std::nullopt;
  }
  last_ = now;
  return std::clamp(static_cast<double>(*micros) / total_us_, 0.0, 1.0);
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

boost::asio::awaitable<std::string> read_stderr_to_end(boost::asio::readable_pipe& pipe) {
  platform::PipeBytes read = co_await platform::read_to_end(pipe);
  co_return utf8_lossy(read.bytes);
}

}  // namespace zc
