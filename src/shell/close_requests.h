#pragma once
// The window's close requests and the exit question that answers them. Each request is numbered
// and told to the page, which asks with that number; one question answers every request made
// before it, so a page that hears a request late asks no second question.

#include <cstdint>
#include <optional>

namespace zc::shell {

struct CloseRequests {
  std::uint64_t made = 0;   // the number of the latest request
  std::uint64_t asked = 0;  // the requests up to this number have had their question
};

// Counts a new request and answers its number.
std::uint64_t request_close(CloseRequests& requests);

// Whether a request still waits for its question.
bool close_pending(const CloseRequests& requests);

// Whether an exit question asked for `request` (none: asked by the user directly, as the title
// bar's close button does) is put to the user, `open` telling whether a question is on screen:
// not when the request has had its question and none is open. A question put answers every
// request made so far.
bool takes_exit_question(CloseRequests& requests, std::optional<std::uint64_t> request, bool open);

}  // namespace zc::shell
