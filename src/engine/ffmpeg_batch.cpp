#include "engine/ffmpeg_batch.h"

#include <list>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/program_end.h"
#include "platform/process_tree.h"

namespace zc {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast::ffmpeg_runner";

struct PidRegistry {
  std::mutex mutex;
  std::unordered_set<std::uint32_t> pids;
};

// The ids of the render processes that run now (RUNNING_PIDS), behind their lock.
PidRegistry& running_pids() {
  static PidRegistry registry;
  return registry;
}

// The ids of the helper processes that only the program's end ends, behind their lock.
PidRegistry& program_pids() {
  static PidRegistry registry;
  return registry;
}

void change(PidRegistry& registry, std::uint32_t pid, bool add) {
  std::lock_guard lock(registry.mutex);
  if (add) {
    registry.pids.insert(pid);
  } else {
    registry.pids.erase(pid);
  }
}

std::vector<std::uint32_t> copy_of(PidRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  return {registry.pids.begin(), registry.pids.end()};
}

std::atomic<PidReleaseListener> pid_release_listener{nullptr};

// Capacity one, so that a wake before the wait is kept.
using StopSignal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct StopWaiters {
  std::mutex mutex;
  std::list<std::shared_ptr<StopSignal>> signals;
};

// What waits in batch_stopped, behind its lock.
StopWaiters& stop_waiters() {
  static StopWaiters waiters;
  return waiters;
}

void wake_stop_waiters() {
  StopWaiters& waiters = stop_waiters();
  std::lock_guard lock(waiters.mutex);
  for (const auto& signal : waiters.signals) {
    (void)signal->try_send(boost::system::error_code());
  }
}

}  // namespace

std::atomic<std::uint64_t> BATCH_TOKEN{1};

void track_ffmpeg_pid(std::uint32_t pid, bool add) {
  change(running_pids(), pid, add);
  if (PidReleaseListener listener = pid_release_listener.load(); !add && listener != nullptr) {
    listener(pid);
  }
}

PidReleaseListener set_pid_release_listener(PidReleaseListener listener) {
  return pid_release_listener.exchange(listener);
}

std::vector<std::uint32_t> running_ffmpeg_pids() {
  return copy_of(running_pids());
}

void kill_process_tree(std::uint32_t pid) {
  Status killed = platform::kill_process_tree(pid);
  if (killed) {
    LOG_INFO("Stopped ffmpeg pid {}", pid);
  } else {
    LOG_ERROR("Failed to stop ffmpeg pid {}: {}", pid, killed.error());
  }
}

void track_batch_process(std::uint32_t pid, bool running, std::uint64_t token) {
  track_ffmpeg_pid(pid, running);
  // A stop before the registration has not seen it.
  if (running && BATCH_TOKEN.load() != token) {
    kill_process_tree(pid);
  }
}

std::function<void(std::uint32_t pid, bool running)> batch_process_tracker(std::uint64_t token) {
  return [token](std::uint32_t pid, bool running) { track_batch_process(pid, running, token); };
}

void track_program_process(std::uint32_t pid, bool running) {
  change(program_pids(), pid, running);
  // The program's end copies the registry after it began: either the copy holds this
  // process, or this load sees the end.
  if (running && program_ending()) {
    kill_process_tree(pid);
  }
}

std::vector<std::uint32_t> program_process_pids() {
  return copy_of(program_pids());
}

namespace {

// Advances BATCH_TOKEN and copies RUNNING_PIDS under the registry's lock. A job registers under
// that lock and loads the counter after: so either its registration comes first and is in the
// copy, or it comes after and its load sees the new number, and it kills its own process.
std::vector<std::uint32_t> advance_batch_and_copy_pids() {
  PidRegistry& registry = running_pids();
  std::lock_guard lock(registry.mutex);
  BATCH_TOKEN.fetch_add(1);
  return {registry.pids.begin(), registry.pids.end()};
}

}  // namespace

boost::asio::awaitable<void> batch_stopped(std::uint64_t token) {
  auto signal = std::make_shared<StopSignal>(co_await boost::asio::this_coro::executor, 1);
  StopWaiters& waiters = stop_waiters();
  std::list<std::shared_ptr<StopSignal>>::iterator entry;
  {
    std::lock_guard lock(waiters.mutex);
    entry = waiters.signals.insert(waiters.signals.end(), signal);
  }
  struct Leave {
    StopWaiters& waiters;
    std::list<std::shared_ptr<StopSignal>>::iterator entry;
    ~Leave() {
      std::lock_guard lock(waiters.mutex);
      waiters.signals.erase(entry);
    }
  } leave{waiters, entry};
  // Loaded after the registration: a stop that this load does not see wakes the signal.
  if (BATCH_TOKEN.load() == token) {
    co_await signal->async_receive(boost::asio::use_awaitable);
  }
}

Result<json> stop_ffmpeg(AppHandle&) {
  for (std::uint32_t pid : advance_batch_and_copy_pids()) {
    kill_process_tree(pid);
  }
  wake_stop_waiters();
  return json(nullptr);
}

void end_all_work(AppHandle& app) {
  // Before the stop: a job whose batch number the stop makes current finds the program ending.
  begin_program_end();
  (void)stop_ffmpeg(app);
  for (std::uint32_t pid : program_process_pids()) {
    kill_process_tree(pid);
  }
}

Result<json> ffmpeg_batch_token(AppHandle&) {
  return json(BATCH_TOKEN.load());
}

}  // namespace zc
