/*
 * Remembers per thread whether it is the window's, so that blocking file calls can be caught there
 * in checked builds.
 */
#include "base/window_thread.h"

#include <cstdio>
#include <cstdlib>

#include "base/log.h"

namespace zc {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast::window_thread";

thread_local bool window_thread = false;

}  // namespace

void mark_window_thread() {
  window_thread = true;
}

bool on_window_thread() {
  return window_thread;
}

void expect_off_window_thread(std::string_view call) {
#ifdef ZC_WINDOW_THREAD_CHECK
  if (window_thread) {
    LOG_ERROR("{} ran on the window's thread", call);
    // The precision is needed because a string_view need not end in a null byte.
    std::fprintf(stderr, "%.*s ran on the window's thread\n", static_cast<int>(call.size()),
                 call.data());
    std::abort();
  }
#else
  (void)call;
#endif
}

}  // namespace zc
