#include "base/number_text.h"

#include <charconv>
#include <cmath>

namespace zc {

std::string shortest_float_text(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  if (value == 0) {
    value = 0;  // drops the sign of -0
  }
  char buf[400];  // enough for the widest fixed form of a double
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, end);
}

}  // namespace zc
