#include "shell/close_requests.h"

namespace zc::shell {

std::uint64_t request_close(CloseRequests& requests) {
  return ++requests.made;
}

bool close_pending(const CloseRequests& requests) {
  return requests.asked < requests.made;
}

bool takes_exit_question(CloseRequests& requests, std::optional<std::uint64_t> request, bool open) {
  if (!open && request && *request <= requests.asked) {
    return false;
  }
  requests.asked = requests.made;
  return true;
}

}  // namespace zc::shell
