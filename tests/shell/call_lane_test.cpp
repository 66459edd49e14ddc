#include "shell/call_lane.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace zc::shell {
namespace {

constexpr std::size_t kLarge = CallLane::kReadAsideBytes + 1;

// Runs the main loop until `done` holds.
template <class Done>
void run_until(Done done) {
  while (!done()) {
    g_main_context_iteration(nullptr, TRUE);
  }
}

TEST(call_lane, ALargeCallIsReadOffTheMainThreadAndLaterCallsKeepTheirOrder) {
  auto lane = std::make_shared<CallLane>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::thread::id> reader;
  std::vector<std::string> delivered;
  auto keep = [&delivered](Result<json> call) { delivered.push_back(call->get<std::string>()); };
  lane->add(
      kLarge,
      [&] {
        reader.set_value(std::this_thread::get_id());
        // Bounded: a read on the main thread would wait for a release that never comes.
        released.wait_for(std::chrono::seconds(30));
        return Result<json>(json("large"));
      },
      keep);
  // The large call is still being read: the main thread goes on, and the small call waits.
  EXPECT_NE(reader.get_future().get(), std::this_thread::get_id());
  lane->add(
      1, [] { return Result<json>(json("small")); }, keep);
  lane->add(
      2, [] { return Result<json>(error_text("refused")); },
      [&delivered](Result<json> call) { delivered.push_back(call.error()); });
  EXPECT_TRUE(delivered.empty());
  release.set_value();
  run_until([&] { return delivered.size() == 3; });
  EXPECT_EQ(delivered, (std::vector<std::string>{"large", "small", "refused"}));
  // With nothing waiting, a small call is handed on at once.
  lane->add(
      3, [] { return Result<json>(json("next")); }, keep);
  EXPECT_EQ(delivered.back(), "next");
}

TEST(call_lane, AClosedLaneHandsNothingOn) {
  auto lane = std::make_shared<CallLane>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  int delivered = 0;
  lane->add(
      kLarge,
      [&] {
        released.wait_for(std::chrono::seconds(30));
        return Result<json>(json(nullptr));
      },
      [&delivered](Result<json>) { ++delivered; });
  lane->close();
  lane->add(
      1, [] { return Result<json>(json(nullptr)); }, [&delivered](Result<json>) { ++delivered; });
  release.set_value();
  // The read holds the lane until its answer has reached the main loop and been dropped there.
  run_until([&] { return lane.use_count() == 1; });
  EXPECT_EQ(delivered, 0);
}

}  // namespace
}  // namespace zc::shell
