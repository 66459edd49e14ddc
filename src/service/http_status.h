#pragma once
// Status codes as error texts name them.

#include <string>

namespace zc {

// The number, one blank and its standard reason phrase ("404 Not Found"); a number without
// one is followed by "<unknown status code>".
std::string http_status_text(long status);

}  // namespace zc
