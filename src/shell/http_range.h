#pragma once
// The answer to an HTTP Range request header for one file of a known size (single ranges of
// bytes; anything else is answered with the whole file).

#include <cstdint>
#include <optional>
#include <string_view>

namespace zc::shell {

enum class RangeAnswer {
  whole,          // 200 with the whole file
  partial,        // 206 with bytes first..last
  unsatisfiable,  // 416 with "Content-Range: bytes */size"
};

struct ByteRange {
  RangeAnswer answer = RangeAnswer::whole;
  std::uint64_t first = 0;  // inclusive
  std::uint64_t last = 0;   // inclusive; meaningful only for partial
};

// `header` is the value of the Range header, if the request has one.
ByteRange resolve_range(std::optional<std::string_view> header, std::uint64_t size);

}  // namespace zc::shell
