#include "shell/page_recovery.h"

#include <fmt/format.h>

namespace zc::shell {

bool load_again_after_end(PageEnds& ends, std::chrono::steady_clock::time_point now) {
  while (!ends.recent.empty() && now - ends.recent.front() >= kPageEndSpan) {
    ends.recent.pop_front();
  }
  ends.recent.push_back(now);
  return ends.recent.size() < kPageEndsToGiveUp;
}

std::string termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed or was killed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it exceeded the memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "it was ended on request";
  }
  return fmt::format("reason {}", static_cast<int>(reason));
}

}  // namespace zc::shell
