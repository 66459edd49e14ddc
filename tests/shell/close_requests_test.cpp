// Close requests and the one exit question that answers them.
#include <gtest/gtest.h>

#include <vector>

#include "shell/close_requests.h"

namespace zc::shell {
namespace {

// One step: the window's close request, or an exit question asked for a request (none: the user's
// own) with a question on screen or not, and whether it is put to the user.
struct Step {
  bool close = false;
  std::optional<std::uint64_t> request;
  bool open = false;
  bool put = false;
};

constexpr Step kClose{.close = true};
Step ask(std::optional<std::uint64_t> request, bool open, bool put) {
  return {false, request, open, put};
}

TEST(close_requests, OneQuestionAnswersEveryRequestMadeBeforeIt) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool pending_after;
  };
  const Case cases[] = {
      {"the page asks for its request", {kClose, ask(1, false, true)}, false},
      {"a request not yet asked for is pending", {kClose}, true},
      {"a late page, the question answered",
       {kClose, ask(1, false, true), ask(1, false, false)},
       false},
      {"a late page while the question is open joins it",
       {kClose, ask(1, false, true), ask(1, true, true)},
       false},
      {"two requests, one question",
       {kClose, kClose, ask(2, false, true), ask(1, false, false)},
       false},
      {"the earlier request asked first answers the later one too",
       {kClose, kClose, ask(1, false, true), ask(2, false, false)},
       false},
      {"a second request while the question is open joins it",
       {kClose, ask(1, false, true), kClose, ask(2, true, true), ask(2, false, false)},
       false},
      {"a request after the answer has its own question",
       {kClose, ask(1, false, true), kClose, ask(2, false, true)},
       false},
      {"a request after the answer is pending", {kClose, ask(1, false, true), kClose}, true},
      {"the user's own question always shows",
       {kClose, ask(1, false, true), ask(std::nullopt, false, true)},
       false},
      {"the user's own question answers the pending request",
       {kClose, ask(std::nullopt, false, true), ask(1, false, false)},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CloseRequests requests;
    std::uint64_t made = 0;
    for (const Step& step : c.steps) {
      if (step.close) {
        EXPECT_EQ(request_close(requests), ++made);
      } else {
        EXPECT_EQ(takes_exit_question(requests, step.request, step.open), step.put);
      }
    }
    EXPECT_EQ(close_pending(requests), c.pending_after);
  }
}

}  // namespace
}  // namespace zc::shell
