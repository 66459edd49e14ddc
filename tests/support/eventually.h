#pragma once
// Waiting for conditions that other threads or processes bring about.

#include <chrono>
#include <thread>

namespace zc::test {

// Polls until the condition holds; false after 20 s.
template <class Condition>
bool eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zc::test
