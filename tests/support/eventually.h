#pragma once
// Waiting for conditions that other threads or processes bring about.

#include <chrono>
#include <thread>

#include "support/work_bound.h"

namespace zc::test {

// Polls until the condition holds; false after kWorkBound.
template <class Condition>
bool eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + kWorkBound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zc::test
