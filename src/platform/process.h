#pragma once
// Child processes on the async runtime. A program starts by its bare name through PATH, with
// standard input from the null device and standard output and error each on a pipe of its
// own, as the leader of a new process group and of a tree that can be killed whole
// (process_tree.h), and with a parent-death signal, so that it does not outlive the program
// however the program ends. Its end is awaited through a pidfd, so no worker thread blocks
// while it runs.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>

#include "base/result.h"

namespace zc::platform {

// How an ended child is reaped: waitpid, unless a test has put a stand-in in its place that acts
// between the reaping and its record. Answers as waitpid does.
using ReapStep = pid_t (*)(pid_t pid, int* status, int options);
// Answers the step it replaces.
ReapStep set_reap_step(ReapStep step);

// What dropping the handle of a child that has not been reaped does to it. Either way the
// child is reaped once it ends.
enum class OnDrop { kill_tree, leave_running };

class ChildProcess {
 public:
  ChildProcess(pid_t pid, int pidfd, int out_fd, int err_fd, OnDrop on_drop);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  std::uint32_t id() const { return static_cast<std::uint32_t>(pid_); }
  boost::asio::readable_pipe& stdout_pipe() { return out_; }
  boost::asio::readable_pipe& stderr_pipe() { return err_; }

  // Waits for the end and reaps the child: its exit code, or 128 + the signal number when a
  // signal ended it. An error text when waiting failed.
  boost::asio::awaitable<Result<int>> wait();

  // Waits for the end without reaping the child, whose id thus stays its own until wait().
  boost::asio::awaitable<Status> exited();

  // SIGKILL to the child and everything it started (kill_process_tree). Safe from any thread,
  // also while wait() reaps the child.
  void kill_tree();

 private:
  bool reaped() const;

  pid_t pid_;
  OnDrop on_drop_;
  // Guards reaped_: the child is reaped, and its id may name another process, only while no
  // kill reads it as unreaped.
  mutable std::mutex reap_mutex_;
  bool reaped_ = false;
  int code_ = 0;
  boost::asio::readable_pipe out_;
  boost::asio::readable_pipe err_;
  boost::asio::posix::stream_descriptor pidfd_;
};

// Starts the thread that starts every child, once. Its table of descriptors is its own and
// holds none of the program's files, so that no child inherits, and closes, a file on a folder
// that does not answer (every close there waits on the folder). Called first thing in the
// program, before it opens a file; else the first start calls it.
Status start_spawner();

// Starts `program` (a bare name looked up in PATH) with `args`. The error text is the
// operating system's description, e.g. "No such file or directory", or "an argument holds a
// NUL character" for an argument that no program could receive whole.
Result<ChildProcess> spawn_process(const std::string& program, const std::vector<std::string>& args,
                                   OnDrop on_drop);

// What a pipe gave until its end, until a read failed (`error` then holds the reason), or
// until it would have given more than `max_bytes` (`past_bound`; the read stops there).
struct PipeBytes {
  std::string bytes;
  std::optional<std::string> error;
  bool past_bound = false;
};
boost::asio::awaitable<PipeBytes> read_to_end(boost::asio::readable_pipe& pipe,
                                              std::optional<std::size_t> max_bytes = std::nullopt);

// How long the outputs of an ended process may stay open: a process that it started and that
// left its tree, with the mark dropped, can hold them open without end.
inline constexpr std::chrono::seconds kOutputGrace{2};

// Waits until `read`, which reads the child's outputs to their end, is done and the child has
// ended, and leaves the child unreaped. Once the child has ended, what it left of its tree is
// killed, and its outputs get kOutputGrace to reach their end before they are closed, which ends
// `read`. Answers whether the outputs were closed so, or the error of waiting for the end (the
// outputs are then closed at once). Must run on one strand, with `read`.
boost::asio::awaitable<Result<bool>> outputs_until_exit(ChildProcess& child,
                                                        boost::asio::awaitable<void> read);

struct ProcessOutput {
  int code = 0;
  std::string out;
  std::string err;
};

// Drains both pipes concurrently to their end, as outputs_until_exit does, then reaps the child;
// `before_reap` runs once it has ended, while its id is still its own, or once waiting for the end
// failed. An output of more than
// `max_bytes` kills the child's tree and fails with "the output exceeds {} bytes"; a failed read
// kills it too and fails with the reason.
boost::asio::awaitable<Result<ProcessOutput>> collect_output(
    ChildProcess& child, std::optional<std::size_t> max_bytes = std::nullopt,
    std::function<void()> before_reap = {});

// What the time bound of collect_output_within counts: the child's whole run, or only the time
// in which it reads nothing (bytes_read_by stays still), so that a slow read goes on.
enum class TimeBound { whole_run, without_reads };

// As collect_output, but once `limit` has passed first, counted as `bound` says, the child's tree
// is killed, and the answer is none.
boost::asio::awaitable<std::optional<Result<ProcessOutput>>> collect_output_within(
    ChildProcess& child, std::chrono::milliseconds limit, TimeBound bound,
    std::optional<std::size_t> max_bytes = std::nullopt, std::function<void()> before_reap = {});

// The operating system's description of an errno value.
std::string os_error_text(int error);

}  // namespace zc::platform
