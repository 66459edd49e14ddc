#include "shell/single_instance.h"

#include <glib.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zc::shell {
namespace {

// What a launch in the background ended with.
struct Launch {
  std::string error;  // empty when the guard was taken or the running instance was told
  std::unique_ptr<SingleInstance> guard;  // null when the running instance was told
};

bool ready(const std::future<Launch>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Runs the main loop of this thread until the launch has ended; false after 60 s.
bool serve_until_ready(const std::future<Launch>& launch) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready(launch)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether a launch's connection waits for the main loop of this thread; false after 60 s.
bool connection_waits() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!g_main_context_pending(nullptr)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::future<Launch> launch_in_background(const std::filesystem::path& dir, SecondLaunch self) {
  return std::async(std::launch::async, [dir, self] {
    auto acquired = SingleInstance::acquire(dir, self, [](const SecondLaunch&) {});
    return acquired ? Launch{"", std::move(acquired).value()} : Launch{acquired.error(), nullptr};
  });
}

// The test thread is the first instance's main thread; while it does not run its main loop,
// that instance is busy (as during a long command).
TEST(single_instance, a_second_launch_waits_for_a_busy_first_instance) {
  test::TempDir tmp;
  auto dir = tmp.path() / "guard";
  std::vector<SecondLaunch> heard;
  auto first = SingleInstance::acquire(
      dir, {{"zephyr-cast"}, "/"}, [&](const SecondLaunch& launch) { heard.push_back(launch); });
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_NE(*first, nullptr);

  auto second = launch_in_background(dir, {{"zephyr-cast", "--again"}, "/work"});
  // Busy for longer than a launch once waited for the answer (5 s).
  auto busy_until = std::chrono::steady_clock::now() + std::chrono::seconds(7);
  while (!ready(second) && std::chrono::steady_clock::now() < busy_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(ready(second)) << "the second launch gave up while the first was busy";

  ASSERT_TRUE(serve_until_ready(second));
  auto told = second.get();
  ASSERT_EQ(told.error, "");
  EXPECT_EQ(told.guard, nullptr);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].args, (std::vector<std::string>{"zephyr-cast", "--again"}));
  EXPECT_EQ(heard[0].cwd, "/work");
}

TEST(single_instance, a_launch_becomes_the_instance_when_the_first_ends_without_answering) {
  test::TempDir tmp;
  auto dir = tmp.path() / "guard";
  auto first = SingleInstance::acquire(dir, {{"zephyr-cast"}, "/"}, [](const SecondLaunch&) {});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_NE(*first, nullptr);

  auto second = launch_in_background(dir, {{"zephyr-cast"}, "/"});
  ASSERT_TRUE(connection_waits()) << "the second launch did not reach the first instance";
  first->reset();  // the first instance ends without running its main loop again
  ASSERT_TRUE(serve_until_ready(second));
  auto taken = second.get();
  ASSERT_EQ(taken.error, "");
  ASSERT_NE(taken.guard, nullptr);

  // A later launch now reaches the new instance.
  auto third = launch_in_background(dir, {{"zephyr-cast", "third"}, "/"});
  ASSERT_TRUE(serve_until_ready(third));
  auto told = third.get();
  ASSERT_EQ(told.error, "");
  EXPECT_EQ(told.guard, nullptr);
}

}  // namespace
}  // namespace zc::shell
