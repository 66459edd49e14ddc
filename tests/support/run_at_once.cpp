#include "support/run_at_once.h"

#include <latch>
#include <thread>
#include <vector>

namespace zc::test {

void run_at_once(int threads, int per_thread, const std::function<void()>& step) {
  std::latch start(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < per_thread; ++i) {
        step();
      }
    });
  }
  for (auto& worker : workers) {
    worker.join();
  }
}

}  // namespace zc::test
