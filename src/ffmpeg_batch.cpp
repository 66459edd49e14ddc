#include "ffmpeg_batch.h"

#include <mutex>
#include <unordered_set>

#include "log.h"
#include "platform/process.h"

namespace zc {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast::ffmpeg_runner";

struct PidRegistry {
  std::mutex mutex;
  std::unordered_set<std::uint32_t> pids;
};

// RUNNING_PIDS.
PidRegistry& running_pids() {
  static PidRegistry registry;
  return registry;
}

}  // namespace

std::atomic<std::uint64_t> BATCH_TOKEN{1};

void track_ffmpeg_pid(std::uint32_t pid, bool add) {
  PidRegistry& registry = running_pids();
  std::lock_guard lock(registry.mutex);
  if (add) {
    registry.pids.insert(pid);
  } else {
    registry.pids.erase(pid);
  }
}

std::vector<std::uint32_t> running_ffmpeg_pids() {
  PidRegistry& registry = running_pids();
  std::lock_guard lock(registry.mutex);
  return {registry.pids.begin(), registry.pids.end()};
}

void kill_process_tree(std::uint32_t pid) {
  Status killed = platform::kill_process_group(pid);
  if (killed) {
    LOG_INFO("Stopped ffmpeg pid {}", pid);
  } else {
    LOG_ERROR("Failed to stop ffmpeg pid {}: {}", pid, killed.error());
  }
}

Result<json> stop_ffmpeg(AppHandle&) {
  // The increment comes before the copy: a job that registers after the copy sees the new
  // number when it checks right after registering, and kills its own process.
  BATCH_TOKEN.fetch_add(1);
  for (std::uint32_t pid : running_ffmpeg_pids()) {
    kill_process_tree(pid);
  }
  return json(nullptr);
}

Result<json> ffmpeg_batch_token(AppHandle&) {
  return json(BATCH_TOKEN.load());
}

}  // namespace zc
