#pragma once
// A window's page when its web process ends: loaded again, unless it keeps ending; the third
// end within a minute gives the page up.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

#include <webkit2/webkit2.h>

namespace zc::shell {

inline constexpr std::size_t kPageEndsToGiveUp = 3;
inline constexpr std::chrono::seconds kPageEndSpan{60};

// The ends of a page's web process within the last span.
struct PageEnds {
  std::deque<std::chrono::steady_clock::time_point> recent;
};

// Records an end at `now`; answers whether the page is to be loaded again, false when it has
// ended kPageEndsToGiveUp times within kPageEndSpan.
bool load_again_after_end(PageEnds& ends, std::chrono::steady_clock::time_point now);

// How the web process ended, for the log.
std::string termination_text(WebKitWebProcessTerminationReason reason);

}  // namespace zc::shell
