#include "base/folder_call.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async_runtime.h"
#include "base/window_thread.h"

namespace zc {
namespace {

using namespace std::chrono_literals;

// A gate that bodies wait at until the test opens it, as a call waits on a folder whose server
// is away.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    opened_cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_cv_;
  bool open_ = false;
};

// Collects the answers of callback-form calls.
struct Answers {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> texts;  // "ok:{value}" or "error:{text}"

  std::function<void(FolderAnswer<int>)> sink() {
    return [this](FolderAnswer<int> take) {
      Result<int> r = take();
      std::lock_guard lock(mutex);
      texts.push_back(r ? "ok:" + std::to_string(*r) : "error:" + r.error());
      changed.notify_all();
    };
  }
  bool wait_for_count(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return texts.size() >= n; });
  }
};

TEST(folder_call, a_step_that_waits_the_bound_answers_that_the_folder_does_not_answer) {
  Gate gate;
  std::promise<void> body_ended;
  Answers answers;
  start_folder_call<int>(
      "/mnt/nas/clips",
      [&](FolderSteps&) -> Result<int> {
        gate.wait();
        body_ended.set_value();
        return 7;
      },
      answers.sink(), 200ms);
  ASSERT_TRUE(answers.wait_for_count(1, 20s));
  EXPECT_EQ(answers.texts[0], "error:The folder /mnt/nas/clips does not answer");
  // The body's late result is dropped: the call answered once.
  gate.open();
  body_ended.get_future().wait();
  EXPECT_FALSE(answers.wait_for_count(2, 300ms));
}

TEST(folder_call, steps_that_go_through_keep_a_long_call_alive) {
  Answers answers;
  start_folder_call<int>(
      "/mnt/nas/clips",
      [](FolderSteps& steps) -> Result<int> {
        // A copy of many blocks, each quicker than the bound, longer than it in all.
        auto until = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(20ms);
          steps.step();
        }
        return 1;
      },
      answers.sink(), 300ms);
  ASSERT_TRUE(answers.wait_for_count(1, 20s));
  EXPECT_EQ(answers.texts[0], "ok:1");
}

TEST(folder_call, calls_held_by_a_folder_hold_no_other_call) {
  Gate gate;
  Answers held;
  constexpr int kHeld = 64;
  for (int i = 0; i < kHeld; ++i) {
    start_folder_call<int>(
        "/mnt/nas",
        [&](FolderSteps&) -> Result<int> {
          gate.wait();
          return 0;
        },
        held.sink());
  }
  Answers other;
  start_folder_call<int>(
      "/home/user/clips", [](FolderSteps&) -> Result<int> { return 2; }, other.sink());
  bool answered = other.wait_for_count(1, 20s);
  gate.open();
  ASSERT_TRUE(answered);
  EXPECT_EQ(other.texts[0], "ok:2");
  ASSERT_TRUE(held.wait_for_count(kHeld, 20s));
}

TEST(folder_call, a_coroutine_gets_the_result_or_what_the_body_threw) {
  auto run = [](std::function<Result<int>(FolderSteps&)> body) {
    return *boost::asio::co_spawn(
                runtime::io(),
                [body]() -> boost::asio::awaitable<std::optional<Result<int>>> {
                  co_return co_await folder_call<int>("/srv/share", body);
                },
                boost::asio::use_future)
                .get();
  };
  Result<int> value = run([](FolderSteps&) -> Result<int> { return 3; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 3);
  Result<int> error = run([](FolderSteps&) -> Result<int> { return error_text("refused"); });
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), "refused");
  EXPECT_THROW(run([](FolderSteps&) -> Result<int> { throw std::runtime_error("broken"); }),
               std::runtime_error);
}

#ifdef ZC_WINDOW_THREAD_CHECK
TEST(window_thread, a_file_call_on_the_window_thread_ends_the_program) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        mark_window_thread();
        expect_off_window_thread("check_file_exists");
      },
      "check_file_exists ran on the window's thread");
  // Any other thread goes on.
  std::thread([] { expect_off_window_thread("check_file_exists"); }).join();
  EXPECT_FALSE(on_window_thread());
}
#endif

}  // namespace
}  // namespace zc
