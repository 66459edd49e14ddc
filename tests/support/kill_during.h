#pragma once
// Runs a writer in a forked child, kills it with SIGKILL while it writes, and reaps it: for
// checking that a file survives a process killed at any point of its update.

#include <chrono>
#include <functional>

namespace zc::test {

// Forks a child that calls write(i) for i = 0, 1, 2, ... without end, and kills it `delay`
// after it has finished its first call, so that trials with delays spread over the length of
// one call kill it at every step of a call. Call it only while the test process runs no
// other thread.
void kill_during_writes(const std::function<void(int)>& write, std::chrono::microseconds delay);

// Kills writers at delays spread over 1.5 times the duration of one write(0) in this process,
// calling check() after each kill.
void kill_at_every_step(const std::function<void(int)>& write, const std::function<void()>& check,
                        int trials = 24);

}  // namespace zc::test
