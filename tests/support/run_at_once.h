#pragma once
// Runs a step many times on several threads that all start together, for checking that
// concurrent callers lose no update.

#include <functional>

namespace zc::test {

// Runs `step` `per_thread` times on each of `threads` threads released at once; returns when
// every thread has ended.
void run_at_once(int threads, int per_thread, const std::function<void()>& step);

}  // namespace zc::test
