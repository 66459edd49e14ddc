#pragma once
// The batch counter and the registry of the running processes of jobs (renders, and the probes
// and test encodes that jobs wait for): a stop advances the counter, which makes every job of
// the old batch stale, then kills each registered process tree. Helper processes that no batch
// waits for have a registry of their own, which only the program's end ends.

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/app_handle.h"
#include "base/json_read.h"
#include "base/result.h"

namespace zc {

// The current batch number: 1 at start, advanced only by stop_ffmpeg.
extern std::atomic<std::uint64_t> BATCH_TOKEN;

// Adds (add = true) or removes a render process id in RUNNING_PIDS.
void track_ffmpeg_pid(std::uint32_t pid, bool add);

// A copy of RUNNING_PIDS, in no particular order.
std::vector<std::uint32_t> running_ffmpeg_pids();

// Heard with each id taken out of RUNNING_PIDS, outside its lock: how a test sees the moment a
// job lets go of its process. None by default.
using PidReleaseListener = void (*)(std::uint32_t pid);
// Answers the listener it replaces.
PidReleaseListener set_pid_release_listener(PidReleaseListener listener);

// Kills the process and everything it started; problems are only logged.
void kill_process_tree(std::uint32_t pid);

// Registers (running true) or deregisters a helper process that work of batch `token` waits
// for, such as a probe or a test encode, so that a stop or the program's end ends it too. One
// registered after a stop of that batch is killed at once.
void track_batch_process(std::uint32_t pid, bool running, std::uint64_t token);
// track_batch_process for batch `token`, as a process's watcher is told of it.
std::function<void(std::uint32_t pid, bool running)> batch_process_tracker(std::uint64_t token);

// Registers (running true) or deregisters a helper process that no batch waits for, such as the
// probe of an imported file, so that the program's end ends it while a stop leaves it alone. One
// registered once the program is ending is killed at once.
void track_program_process(std::uint32_t pid, bool running);
// A copy of the ids that track_program_process holds, in no particular order.
std::vector<std::uint32_t> program_process_pids();

// Completes once batch `token` is stopped, at once when it is already.
boost::asio::awaitable<void> batch_stopped(std::uint64_t token);

// Command body: advances BATCH_TOKEN, kills every registered process tree, then wakes what
// batch_stopped holds; answers null. Waits for nothing.
Result<json> stop_ffmpeg(AppHandle& app);

// The program is ending: from now on no job starts, and the running renders and the processes
// of track_program_process are stopped, as downloads stop once they see the end. The jobs then end
// as they place or remove their outputs, which jobs_running() tells; a job whose stopped process
// has not ended within its bound counts no longer once it has answered.
void end_all_work(AppHandle& app);

// Command body: the current BATCH_TOKEN.
Result<json> ffmpeg_batch_token(AppHandle& app);

}  // namespace zc
