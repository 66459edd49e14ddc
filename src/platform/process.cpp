#include "platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_runtime.h"
#include "platform/process_info.h"
#include "platform/process_tree.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace zc::platform {
namespace {

namespace asio = boost::asio;

// A program started with descriptor 0, 1 or 2 closed (some launchers do so) would give that
// number to the next file it opens: the log's copy to standard error, or a child's standard
// stream, would then land in that file. Before anything else of the program runs, each of them
// that is closed is opened on the null device; this file is part of every program that starts
// children.
__attribute__((constructor(101))) void open_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      // The lowest free number is `fd`: those below it are open by now.
      (void)::open("/dev/null", O_RDWR);
    }
  }
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return error_text(os_error_text(errno));
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return -1;
}

// Reaps `pid` once its pidfd turns readable.
asio::awaitable<Result<int>> await_exit(pid_t pid, asio::posix::stream_descriptor& pidfd) {
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      co_return exit_code_of(status);
    }
    if (done < 0) {
      if (errno == EINTR) {
        continue;
      }
      co_return error_text(os_error_text(errno));
    }
    boost::system::error_code ec;
    co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_return error_text(ec.message());
    }
  }
}

// Returns once `pid` has ended, leaving it to be reaped.
asio::awaitable<Status> await_end(pid_t pid, asio::posix::stream_descriptor& pidfd) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) {
        continue;
      }
      co_return error_text(os_error_text(errno));
    }
    if (info.si_pid == pid) {
      co_return ok_status();
    }
    boost::system::error_code ec;
    co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_return error_text(ec.message());
    }
  }
}

std::atomic<ReapStep> reap_step{&::waitpid};

// Waits for `pid` to end and reaps it.
Result<int> reap_ended(pid_t pid) {
  int status = 0;
  while (reap_step.load()(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return error_text(os_error_text(errno));
    }
  }
  return exit_code_of(status);
}

asio::awaitable<void> reap_in_background(pid_t pid, asio::posix::stream_descriptor pidfd) {
  (void)co_await await_exit(pid, pidfd);
}

// Where the child looks for `program`, in order: the program itself when it names a path,
// else each folder of PATH (an empty entry is the current folder).
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return {program};
  }
  const char* path = std::getenv("PATH");
  std::string_view folders =
      path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> candidates;
  for (;;) {
    auto colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    candidates.push_back(std::string(folder.empty() ? "." : folder) + "/" + program);
    if (colon == std::string_view::npos) {
      return candidates;
    }
    folders.remove_prefix(colon + 1);
  }
}

// Blocks every signal of the calling thread while it lives, so that no handler of ours runs
// in a child before it starts its program.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// Reports errno on `report` and ends the child.
[[noreturn]] void child_failed(int report) {
  int error = errno;
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// `fd`, or a copy of it above the standard three, closed on exec; -1 when none can be made.
int above_standard(int fd) {
  return fd > STDERR_FILENO ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

// The child's side of the start, between vfork and exec: it runs in our memory, on our stack,
// so it makes only async-signal-safe calls and never returns. It leads a group of its own, is
// the subreaper of what it starts and carries its tree's mark (process_tree.h), is killed when
// the thread that started it ends (with the whole program, since the runtime's threads live
// until then), has standard input from the null device, both outputs on the given pipes, no
// other descriptor of ours, default signal dispositions and an empty signal mask.
[[noreturn]] void run_child(pid_t parent, int out_fd, int err_fd, int report,
                            const std::vector<const char*>& candidates, char* const* argv,
                            char* const* envp, char* mark) {
  if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
      ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    child_failed(report);
  }
  write_tree_mark(mark, ::getpid());
  if (::getppid() != parent) {  // the parent ended before the death signal was set
    ::_exit(127);
  }
  // Above the standard three first, so that no dup2 below is onto the same number, which
  // would leave the descriptor to be closed on exec, and none replaces one still to be moved.
  if (int lifted = above_standard(report); lifted >= 0) {
    report = lifted;
  } else {
    child_failed(report);
  }
  out_fd = above_standard(out_fd);
  err_fd = above_standard(err_fd);
  if (out_fd < 0 || err_fd < 0) {
    child_failed(report);
  }
  int null = ::open("/dev/null", O_RDONLY);
  if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 ||
      ::dup2(err_fd, STDERR_FILENO) < 0) {
    child_failed(report);
  }
  constexpr int kReportFd = STDERR_FILENO + 1;
  if (report != kReportFd) {
    if (::dup3(report, kReportFd, O_CLOEXEC) < 0) {
      child_failed(report);
    }
    report = kReportFd;
  }
  ::close_range(kReportFd + 1, ~0U, 0);
  for (int signal = 1; signal < NSIG; ++signal) {
    ::signal(signal, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // As execvp: a folder where the program is missing is passed over, one where it may not be
  // run is remembered, and any other failure ends the search.
  bool denied = false;
  for (const char* candidate : candidates) {
    ::execve(candidate, argv, envp);
    if (errno == EACCES) {
      denied = true;
    } else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ENODEV &&
               errno != ETIMEDOUT) {
      child_failed(report);
    }
  }
  if (denied) {
    errno = EACCES;
  }
  child_failed(report);
}

// 0 once the child has started its program, else the errno it reported.
int start_result(int report) {
  int error = 0;
  for (;;) {
    ssize_t n = ::read(report, &error, sizeof error);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return n == static_cast<ssize_t>(sizeof error) ? error : 0;
  }
}

}  // namespace

ReapStep set_reap_step(ReapStep step) {
  return reap_step.exchange(step);
}

std::string os_error_text(int error) {
  return std::system_category().message(error);
}

ChildProcess::ChildProcess(pid_t pid, int pidfd, int out_fd, int err_fd, OnDrop on_drop)
    : pid_(pid),
      on_drop_(on_drop),
      out_(runtime::io(), out_fd),
      err_(runtime::io(), err_fd),
      pidfd_(runtime::io(), pidfd) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      on_drop_(other.on_drop_),
      reaped_(other.reaped()),
      code_(other.code_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      pidfd_(std::move(other.pidfd_)) {}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0 || reaped_) {
    return;
  }
  if (on_drop_ == OnDrop::kill_tree) {
    kill_tree();
  }
  asio::co_spawn(pidfd_.get_executor(), reap_in_background(pid_, std::move(pidfd_)),
                 asio::detached);
}

bool ChildProcess::reaped() const {
  std::lock_guard lock(reap_mutex_);
  return reaped_;
}

asio::awaitable<Result<int>> ChildProcess::wait() {
  if (!reaped()) {
    auto ended = co_await await_end(pid_, pidfd_);
    if (!ended) {
      co_return std::move(ended).take_error();
    }
    {
      std::lock_guard lock(reap_mutex_);
      auto code = reap_ended(pid_);
      if (!code) {
        co_return code;
      }
      reaped_ = true;
      code_ = *code;
    }
    boost::system::error_code ignored;
    pidfd_.close(ignored);
  }
  co_return code_;
}

asio::awaitable<Status> ChildProcess::exited() {
  if (reaped()) {
    co_return ok_status();
  }
  co_return co_await await_end(pid_, pidfd_);
}

void ChildProcess::kill_tree() {
  // Once reaped, the id may name another process: the kill holds off the reaping.
  std::lock_guard lock(reap_mutex_);
  if (pid_ > 0 && !reaped_) {
    (void)kill_process_tree(static_cast<std::uint32_t>(pid_));
  }
}

Result<ChildProcess> spawn_process(const std::string& program, const std::vector<std::string>& args,
                                   OnDrop on_drop) {
  // A program receives each argument only up to its first NUL.
  if (program.find('\0') != std::string::npos ||
      std::ranges::any_of(
          args, [](const std::string& arg) { return arg.find('\0') != std::string::npos; })) {
    return error_text("an argument holds a NUL character");
  }
  auto out = make_pipe();
  if (!out) {
    return std::move(out).take_error();
  }
  auto err = make_pipe();
  if (!err) {
    return std::move(err).take_error();
  }
  auto report = make_pipe();
  if (!report) {
    return std::move(report).take_error();
  }
  std::vector<std::string> candidates = exec_candidates(program);
  std::vector<const char*> candidate_texts;
  for (const auto& candidate : candidates) {
    candidate_texts.push_back(candidate.c_str());
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  // Our environment, with the mark of the child's tree in place of one we carry ourselves.
  std::string mark = blank_tree_mark();
  std::vector<char*> envp;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    std::string_view text(*variable);
    if (!(text.starts_with(kTreeMarkVariable) &&
          text.substr(kTreeMarkVariable.size()).starts_with('='))) {
      envp.push_back(*variable);
    }
  }
  envp.push_back(mark.data());
  envp.push_back(nullptr);

  pid_t parent = ::getpid();
  pid_t pid = 0;
  {
    // Unlike fork, vfork copies no page tables (tens of milliseconds a start in a process of
    // our size); this thread waits, suspended, until the child has started its program or
    // ended.
    SignalsBlocked blocked;
    pid = ::vfork();
    if (pid == 0) {
      run_child(parent, out->write.get(), err->write.get(), report->write.get(), candidate_texts,
                argv.data(), envp.data(), mark.data());
    }
  }
  if (pid < 0) {
    return error_text(os_error_text(errno));
  }
  report->write.reset();
  if (int error = start_result(report->read.get()); error != 0) {
    (void)reap_ended(pid);
    return error_text(os_error_text(error));
  }
  // The child is a zombie at worst until reaped, so its pid cannot be reused here.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int error = errno;
    ::killpg(pid, SIGKILL);
    (void)reap_ended(pid);
    return error_text(os_error_text(error));
  }
  return ChildProcess(pid, pidfd, out->read.release(), err->read.release(), on_drop);
}

asio::awaitable<PipeBytes> read_to_end(asio::readable_pipe& pipe,
                                       std::optional<std::size_t> max_bytes) {
  PipeBytes result;
  std::array<char, 65536> buffer;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buffer),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    if (max_bytes && n > *max_bytes - result.bytes.size()) {
      result.past_bound = true;
      co_return result;
    }
    result.bytes.append(buffer.data(), n);
    if (ec == asio::error::eof) {
      co_return result;
    }
    if (ec) {
      result.error = ec.message();
      co_return result;
    }
  }
}

asio::awaitable<Result<bool>> outputs_until_exit(ChildProcess& child, asio::awaitable<void> read) {
  asio::steady_timer grace(co_await asio::this_coro::executor);
  bool read_done = false;
  bool closed = false;
  Status exited = ok_status();
  auto reading = [&](asio::awaitable<void> task) -> asio::awaitable<void> {
    co_await std::move(task);
    read_done = true;
    grace.cancel();
  };
  auto ending = [&]() -> asio::awaitable<void> {
    exited = co_await child.exited();
    if (exited) {
      // The group outlives its leader only while a member lives; the unreaped leader keeps
      // its id, so the group cannot be another's.
      child.kill_tree();
      if (!read_done) {
        grace.expires_after(kOutputGrace);
        boost::system::error_code ignored;
        co_await grace.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
    }
    if (!read_done) {
      closed = true;
      boost::system::error_code ignored;
      child.stdout_pipe().close(ignored);
      child.stderr_pipe().close(ignored);
    }
  };
  using namespace asio::experimental::awaitable_operators;
  co_await (reading(std::move(read)) && ending());
  if (!exited) {
    co_return std::move(exited).take_error();
  }
  co_return closed;
}

namespace {

asio::awaitable<Result<ProcessOutput>> collect_on_strand(ChildProcess& child,
                                                         std::optional<std::size_t> max_bytes,
                                                         std::function<void()> before_reap) {
  using namespace asio::experimental::awaitable_operators;
  PipeBytes out;
  PipeBytes err;
  // Past the bound, or after a failed read, the child is killed, which ends its other output
  // too and keeps it from blocking on a full pipe.
  auto drain = [&](asio::readable_pipe& pipe, PipeBytes& into) -> asio::awaitable<void> {
    into = co_await read_to_end(pipe, max_bytes);
    if (into.past_bound || into.error) {
      child.kill_tree();
    }
  };
  auto read = [&]() -> asio::awaitable<void> {
    co_await (drain(child.stdout_pipe(), out) && drain(child.stderr_pipe(), err));
  };
  auto ended = co_await outputs_until_exit(child, read());
  if (before_reap) {
    before_reap();
  }
  if (!ended) {
    co_return std::move(ended).take_error();
  }
  auto code = co_await child.wait();
  if (out.past_bound || err.past_bound) {
    co_return error_text("the output exceeds " + std::to_string(*max_bytes) + " bytes");
  }
  // Outputs closed after the grace end with an error: what was read until then counts.
  if (!*ended) {
    for (const PipeBytes* pipe : {&out, &err}) {
      if (pipe->error) {
        co_return error_text(*pipe->error);
      }
    }
  }
  if (!code) {
    co_return std::move(code).take_error();
  }
  co_return ProcessOutput{*code, std::move(out.bytes), std::move(err.bytes)};
}

// How often a bound that counts only the time without reads looks at the child's reads.
std::chrono::milliseconds read_check_interval(std::chrono::milliseconds limit) {
  return std::clamp(limit / 8, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
}

asio::awaitable<std::optional<Result<ProcessOutput>>> collect_within_on_strand(
    ChildProcess& child, std::chrono::milliseconds limit, TimeBound bound,
    std::optional<std::size_t> max_bytes, std::function<void()> before_reap) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool timed_out = false;
  bool collected = false;
  auto watch = [&]() -> asio::awaitable<void> {
    auto deadline = Clock::now() + limit;
    std::optional<std::uint64_t> read;
    if (bound == TimeBound::without_reads) {
      read = bytes_read_by(child.id());
    }
    for (;;) {
      timer.expires_at(bound == TimeBound::whole_run
                           ? deadline
                           : std::min(deadline, Clock::now() + read_check_interval(limit)));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // A time that was up just as the output was collected comes too late.
      if (ec || collected) {
        co_return;
      }
      if (bound == TimeBound::without_reads) {
        if (auto now_read = bytes_read_by(child.id()); now_read && now_read != read) {
          read = now_read;
          deadline = Clock::now() + limit;
          continue;
        }
      }
      if (Clock::now() >= deadline) {
        timed_out = true;
        child.kill_tree();
        co_return;
      }
    }
  };
  auto collect = [&]() -> asio::awaitable<Result<ProcessOutput>> {
    auto output = co_await collect_output(child, max_bytes, std::move(before_reap));
    collected = true;
    timer.cancel();
    co_return output;
  };
  auto output = co_await (watch() && collect());
  if (timed_out) {
    co_return std::nullopt;
  }
  co_return output;
}

}  // namespace

asio::awaitable<std::optional<Result<ProcessOutput>>> collect_output_within(
    ChildProcess& child, std::chrono::milliseconds limit, TimeBound bound,
    std::optional<std::size_t> max_bytes, std::function<void()> before_reap) {
  co_return co_await runtime::on_own_strand(
      collect_within_on_strand(child, limit, bound, max_bytes, std::move(before_reap)));
}

asio::awaitable<Result<ProcessOutput>> collect_output(ChildProcess& child,
                                                      std::optional<std::size_t> max_bytes,
                                                      std::function<void()> before_reap) {
  co_return co_await runtime::on_own_strand(
      collect_on_strand(child, max_bytes, std::move(before_reap)));
}

}  // namespace zc::platform
