#pragma once
// Starting a command without waiting for it, and waiting for conditions that other threads
// bring about.

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "dispatcher.h"
#include "support/call_helpers.h"

namespace zc::test {

// Dispatches the call against the program's table; the future holds its answer.
std::future<Answer> start_command(AppHandle& app, std::string name, json args);

// The answer, once it came; throws after 60 s.
Answer answer_of(std::future<Answer>& future);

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
