#include "engine/ffmpeg_batch.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async_runtime.h"
#include "base/program_end.h"
#include "dispatcher.h"
#include "platform/process.h"
#include "support/call_helpers.h"
#include "support/eventually.h"
#include "support/fake_app_handle.h"
#include "support/fresh_process.h"
#include "support/run_on_runtime.h"
#include "support/test_log.h"

namespace zc {
namespace {

namespace asio = boost::asio;

std::uint64_t token_now(test::FakeAppHandle& app) {
  auto answer = test::call_command(command_table(), app, "ffmpeg_batch_token", json::object());
  EXPECT_TRUE(answer && answer->ok);
  return answer->value.get<std::uint64_t>();
}

// In a fresh process (the death test starts the test program anew) the counter reads 1.
TEST(ffmpeg_batch, the_counter_starts_at_one) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::FakeAppHandle app;
        auto answer = ffmpeg_batch_token(app);
        std::exit(answer.ok() && *answer == json(1) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ffmpeg_batch, each_stop_advances_the_counter_by_one) {
  test::FakeAppHandle app;
  std::uint64_t first = token_now(app);
  EXPECT_EQ(first, BATCH_TOKEN.load());
  for (std::uint64_t stops = 1; stops <= 2; ++stops) {
    auto answer = test::call_command(command_table(), app, "stop_ffmpeg", json::object());
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(answer->value, nullptr);
    EXPECT_EQ(token_now(app), first + stops);
  }
}

TEST(ffmpeg_batch, registry_holds_each_pid_once) {
  track_ffmpeg_pid(4242, true);
  track_ffmpeg_pid(4242, true);
  EXPECT_EQ(std::ranges::count(running_ffmpeg_pids(), 4242u), 1);
  track_ffmpeg_pid(4242, false);
  track_ffmpeg_pid(4242, false);
  EXPECT_EQ(std::ranges::count(running_ffmpeg_pids(), 4242u), 0);
}

// The pids of the "Stopped ffmpeg pid" lines of `log`.
std::unordered_set<std::uint32_t> stopped_pids(const std::string& log) {
  constexpr std::string_view kStopped = "Stopped ffmpeg pid ";
  std::unordered_set<std::uint32_t> pids;
  for (auto at = log.find(kStopped); at != std::string::npos; at = log.find(kStopped, at)) {
    at += kStopped.size();
    pids.insert(static_cast<std::uint32_t>(std::stoul(log.substr(at, 12))));
  }
  return pids;
}

// Jobs register, look at the counter and end on several threads while stops come from
// several others. A job that saw no stop after it registered stays registered until a stop
// came, as its process would run until killed: that stop must have found it (the pids lie
// above any that the system gives, so nothing is killed). No job or pid is left at the end.
TEST(ffmpeg_batch, stops_find_every_job_that_did_not_see_them_from_many_threads) {
  constexpr int kJobThreads = 6;
  constexpr int kStopThreads = 3;
  constexpr int kStops = 2000;
  constexpr std::uint32_t kFirstPid = 2'000'000'000;
  test::LogCapture log_since;
  test::FakeAppHandle app;
  std::atomic<std::uint32_t> next_pid{kFirstPid};
  std::atomic<int> stops_left{kStops};
  std::atomic<bool> stops_done{false};
  // The pids of the jobs that did not see the stop after their registration, per thread.
  std::vector<std::vector<std::uint32_t>> unaware(kJobThreads);
  std::atomic<std::size_t> unaware_jobs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kJobThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!stops_done) {
        auto job = JobScope::enter();
        std::uint64_t token = BATCH_TOKEN.load();
        std::uint32_t pid = next_pid.fetch_add(1);
        track_ffmpeg_pid(pid, true);
        if (BATCH_TOKEN.load() == token) {
          while (BATCH_TOKEN.load() == token && !stops_done) {
            std::this_thread::yield();
          }
          if (BATCH_TOKEN.load() != token) {
            unaware[t].push_back(pid);
            ++unaware_jobs;
          }
        }
        (void)running_ffmpeg_pids();
        track_ffmpeg_pid(pid, false);
      }
    });
  }
  std::vector<std::thread> stoppers;
  for (int s = 0; s < kStopThreads; ++s) {
    stoppers.emplace_back([&] {
      // Also until some job saw a stop: on a quick machine the stops can end before one did.
      while (stops_left.fetch_sub(1) > 0 || unaware_jobs.load() == 0) {
        (void)stop_ffmpeg(app);
      }
    });
  }
  for (auto& stopper : stoppers) {
    stopper.join();
  }
  stops_done = true;
  for (auto& thread : threads) {
    thread.join();
  }

  auto stopped = stopped_pids(log_since.text());
  std::size_t checked = 0;
  for (const auto& pids : unaware) {
    for (std::uint32_t pid : pids) {
      ++checked;
      EXPECT_TRUE(stopped.contains(pid)) << "no stop found the job of pid " << pid;
    }
  }
  EXPECT_GT(checked, 0u);
  EXPECT_TRUE(running_ffmpeg_pids().empty());
  EXPECT_FALSE(jobs_running());
}

boost::asio::awaitable<void> count_stop(std::uint64_t token,
                                        std::shared_ptr<std::atomic<int>> woken) {
  co_await batch_stopped(token);
  ++*woken;
}

// What waits for the stop of a batch wakes once the stop comes, whether it began to wait before
// the stop or while the stop ran, and none wakes before.
TEST(ffmpeg_batch, every_wait_for_a_stop_wakes_at_the_stop) {
  test::FakeAppHandle app;
  constexpr int kWaits = 64;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::uint64_t token = BATCH_TOKEN.load();
    auto woken = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kWaits / 2; ++i) {
      boost::asio::co_spawn(runtime::io(), count_stop(token, woken), boost::asio::detached);
    }
    EXPECT_EQ(woken->load(), 0);
    std::thread stop([&] { (void)stop_ffmpeg(app); });
    for (int i = kWaits / 2; i < kWaits; ++i) {
      boost::asio::co_spawn(runtime::io(), count_stop(token, woken), boost::asio::detached);
    }
    stop.join();
    EXPECT_TRUE(test::eventually([&] { return woken->load() == kWaits; })) << woken->load();
  }
}

// Three registered trees (each a shell with a grandchild) all end: their output pipes reach
// their end only when both processes of a tree are gone.
TEST(ffmpeg_batch, stop_kills_every_registered_tree) {
  test::LogCapture log_since;
  test::FakeAppHandle app;
  std::vector<platform::ChildProcess> children;
  for (int i = 0; i < 3; ++i) {
    auto child =
        platform::spawn_process("sh", {"-c", "sleep 1000 & wait"}, platform::OnDrop::kill_tree);
    ASSERT_TRUE(child.ok()) << child.error();
    track_ffmpeg_pid(child->id(), true);
    children.push_back(std::move(child).value());
  }
  ASSERT_TRUE(stop_ffmpeg(app).ok());

  std::string log = log_since.text();
  for (auto& child : children) {
    SCOPED_TRACE(child.id());
    auto result = test::run_on_runtime(platform::collect_output(child));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->code, 128 + SIGKILL);
    std::string line = test::log_line_with(log, fmt::format("Stopped ffmpeg pid {}", child.id()));
    EXPECT_TRUE(line.ends_with(fmt::format("Stopped ffmpeg pid {}", child.id()))) << log;
    EXPECT_NE(line.find("] INFO ["), std::string::npos) << line;
    track_ffmpeg_pid(child.id(), false);
  }
}

// A helper process of a batch that registers only after the stop of its batch, as a test
// encode or the probe of a joined clip may, is ended at once.
TEST(ffmpeg_batch, a_process_registered_after_the_stop_of_its_batch_is_ended_at_once) {
  test::FakeAppHandle app;
  struct Row {
    std::string name;
    std::function<void(std::uint32_t pid, std::uint64_t token)> track;
  } rows[] = {
      {"as a test encode registers",
       [](std::uint32_t pid, std::uint64_t token) { track_batch_process(pid, true, token); }},
      {"as a probe's watcher is told",
       [](std::uint32_t pid, std::uint64_t token) { batch_process_tracker(token)(pid, true); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::uint64_t token = BATCH_TOKEN.load();
    ASSERT_TRUE(stop_ffmpeg(app).ok());
    auto child = platform::spawn_process("sleep", {"1000"}, platform::OnDrop::kill_tree);
    ASSERT_TRUE(child.ok()) << child.error();
    row.track(child->id(), token);
    auto ended = test::run_on_runtime(platform::collect_output_within(
        *child, std::chrono::seconds(30), platform::TimeBound::whole_run));
    ASSERT_TRUE(ended.has_value()) << "the process was not ended";
    ASSERT_TRUE(ended->ok()) << ended->error();
    EXPECT_EQ((*ended)->code, 128 + SIGKILL);
    track_batch_process(child->id(), false, token);
  }
}

// A helper that no batch waits for and that registers once the program is ending is ended at
// once.
TEST(ffmpeg_batch, a_program_helper_registered_once_the_program_ends_is_ended_at_once) {
  test::in_fresh_process([] {
    test::FakeAppHandle app;
    end_all_work(app);
    auto child = platform::spawn_process("sleep", {"1000"}, platform::OnDrop::kill_tree);
    ASSERT_TRUE(child.ok()) << child.error();
    track_program_process(child->id(), true);
    auto ended = test::run_on_runtime(platform::collect_output_within(
        *child, std::chrono::seconds(30), platform::TimeBound::whole_run));
    ASSERT_TRUE(ended.has_value()) << "the process was not ended";
    ASSERT_TRUE(ended->ok()) << ended->error();
    EXPECT_EQ((*ended)->code, 128 + SIGKILL);
    track_program_process(child->id(), false);
    EXPECT_TRUE(program_process_pids().empty());
  });
}

}  // namespace
}  // namespace zc
