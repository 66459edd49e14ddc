#pragma once
// Locale-independent number texts.

#include <string>

namespace zc {

// The shortest decimal text that reads back as the same double, never with an exponent and
// without a fraction when whole ("2", "0.5", "100000000000000000000"). NaN and infinities
// give "NaN", "inf" and "-inf".
std::string shortest_float_text(double value);

}  // namespace zc
