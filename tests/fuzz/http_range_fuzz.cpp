// The media server's answer to a Range header: the first eight bytes give the file's size, the
// rest is the header's value (none when the input is shorter). A partial answer lies within the
// file, and a header that asks for one range of bytes is answered as it asks.

#include <charconv>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "shell/http_range.h"

namespace {

using zc::shell::RangeAnswer;

std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// "bytes=A-B" or "bytes=A-" written plainly, with A and B decimal: what it asks is settled.
void check_plain_range(std::string_view header, std::uint64_t size,
                       const zc::shell::ByteRange& range) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) {
    return;
  }
  std::string_view spec = header.substr(kUnit.size());
  auto dash = spec.find('-');
  if (dash == std::string_view::npos || dash == 0) {
    return;
  }
  auto first = whole_number(spec.substr(0, dash));
  std::string_view last_text = spec.substr(dash + 1);
  auto last =
      last_text.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : whole_number(last_text);
  if (!first || !last || *last < *first) {
    return;
  }
  if (*first >= size) {
    FUZZ_CHECK(range.answer == RangeAnswer::unsatisfiable);
    return;
  }
  FUZZ_CHECK(range.answer == RangeAnswer::partial);
  FUZZ_CHECK(range.first == *first);
  FUZZ_CHECK(range.last == std::min(*last, size - 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t file_size = 0;
  std::optional<std::string_view> header;
  if (size >= sizeof file_size) {
    std::memcpy(&file_size, data, sizeof file_size);
    header = zc::fuzz::text_of(data + sizeof file_size, size - sizeof file_size);
  }
  auto range = zc::shell::resolve_range(header, file_size);
  if (range.answer == RangeAnswer::partial) {
    FUZZ_CHECK(range.first <= range.last);
    FUZZ_CHECK(range.last < file_size);
  }
  if (!header) {
    FUZZ_CHECK(range.answer == RangeAnswer::whole);
    return 0;
  }
  check_plain_range(*header, file_size, range);
  return 0;
}
