#include "platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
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

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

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

// On the spawner: 0, or the errno of the failure. The call goes to the kernel directly: the
// thread checker, which models one table of descriptors a process, would take the new numbers of
// the spawner's own table for the program's of the same numbers.
int make_pipe(Pipe& pipe) {
  int fds[2];
  if (::syscall(SYS_pipe2, fds, O_CLOEXEC) != 0) {
    return errno;
  }
  pipe = Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  return 0;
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
// the thread that started it ends (with the whole program, since the spawner lives until then),
// has standard input from the null device, both outputs on the given pipes, no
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

// What the spawner needs to start a child: the caller's memory, which stays as it is while the
// caller waits for the reply.
struct StartRequest {
  const std::vector<const char*>* candidates;
  char* const* argv;
  char* const* envp;
  char* mark;
};

// The spawner's answer: the errno of a failed start, else the child's id, with the read ends of
// its standard output and error.
struct StartReply {
  int error = 0;
  pid_t pid = 0;
};

constexpr std::size_t kReplyFds = 2;

// Sends `reply`, with `fds` when there are any, over `socket`: 0, or the errno of the failure.
int send_reply(int socket, StartReply reply, std::span<const int> fds) {
  iovec data{&reply, sizeof reply};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kReplyFds)> control{};
  if (!fds.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
  }
  while (::sendmsg(socket, &message, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// Receives the spawner's reply over `socket` into `reply` and `fds`: 0, or the errno of the
// failure.
int receive_reply(int socket, StartReply& reply, std::array<UniqueFd, kReplyFds>& fds) {
  iovec data{&reply, sizeof reply};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kReplyFds)> control{};
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  ssize_t n = 0;
  while ((n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC)) < 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
      header->cmsg_len == CMSG_LEN(sizeof(int) * kReplyFds)) {
    std::array<int, kReplyFds> received;
    std::memcpy(received.data(), CMSG_DATA(header), sizeof received);
    for (std::size_t i = 0; i < kReplyFds; ++i) {
      fds[i] = UniqueFd(received[i]);
    }
  }
  if (n != static_cast<ssize_t>(sizeof reply) || (reply.error == 0 && fds[0].get() < 0)) {
    return EPROTO;
  }
  return 0;
}

// On the spawner: makes the pipes, starts the child and answers over `socket`, handing the read
// ends of the pipes over and closing its own copies.
void serve_start(int socket, const StartRequest& request) {
  Pipe out;
  Pipe err;
  Pipe report;
  int error = make_pipe(out);
  if (error == 0) {
    error = make_pipe(err);
  }
  if (error == 0) {
    error = make_pipe(report);
  }
  if (error != 0) {
    (void)send_reply(socket, {error, 0}, {});
    return;
  }
  pid_t parent = ::getpid();
  // Unlike fork, vfork copies no page tables (tens of milliseconds a start in a process of our
  // size); the spawner waits, suspended, until the child has started its program or ended.
  pid_t pid = ::vfork();
  if (pid == 0) {
    run_child(parent, out.write.get(), err.write.get(), report.write.get(), *request.candidates,
              request.argv, request.envp, request.mark);
  }
  if (pid < 0) {
    (void)send_reply(socket, {errno, 0}, {});
    return;
  }
  report.write.reset();
  if (error = start_result(report.read.get()); error != 0) {
    (void)reap_ended(pid);
    (void)send_reply(socket, {error, 0}, {});
    return;
  }
  std::array<int, kReplyFds> fds{out.read.get(), err.read.get()};
  if (error = send_reply(socket, {0, pid}, fds); error != 0) {
    ::killpg(pid, SIGKILL);
    (void)reap_ended(pid);
    (void)send_reply(socket, {error, 0}, {});
  }
}

// Serves one start after another, until the program's end of `socket` is closed.
void serve_starts(int socket) {
  for (;;) {
    StartRequest* request = nullptr;
    ssize_t n = ::recv(socket, &request, sizeof request, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n != static_cast<ssize_t>(sizeof request)) {
      return;
    }
    serve_start(socket, *request);
  }
}

// The spawner: unshares its table of descriptors, which then holds copies of the program's,
// and closes all of them but its end of `socket`, then serves the starts.
void run_spawner(int socket, std::promise<int> unshared) {
  if (::unshare(CLONE_FILES) != 0) {
    unshared.set_value(errno);
    return;
  }
  unshared.set_value(0);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer models one table of descriptors a process, and would take a descriptor of
  // the spawner's own table for the program's of the same number.
  __tsan_ignore_thread_begin();
#endif
  if (socket > 0) {
    ::close_range(0, static_cast<unsigned>(socket) - 1, 0);
  }
  ::close_range(static_cast<unsigned>(socket) + 1, ~0U, 0);
  serve_starts(socket);
#if defined(__SANITIZE_THREAD__)
  __tsan_ignore_thread_end();
#endif
}

// The caller's end of the spawner's socket, over which one start at a time goes, request then
// reply. Never destroyed: the spawner serves until the program ends, and the children it started
// keep their death signal until then.
struct Spawner {
  std::mutex mutex;
  UniqueFd socket;
};

Spawner& spawner() {
  static auto* instance = new Spawner;
  return *instance;
}

Status start_spawner_locked(Spawner& state) {
  if (state.socket.get() >= 0) {
    return ok_status();
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return error_text(os_error_text(errno));
  }
  UniqueFd ours(fds[0]);
  UniqueFd theirs(fds[1]);
  // Above the standard three, which a caller that closed them may put back in its place.
  if (ours.get() <= STDERR_FILENO) {
    ours = UniqueFd(::fcntl(ours.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (ours.get() < 0) {
      return error_text(os_error_text(errno));
    }
  }
  std::promise<int> unshared;
  std::future<int> unshare_error = unshared.get_future();
  try {
    // The spawner keeps every signal blocked, so that no handler of ours runs in a child before
    // it starts its program.
    SignalsBlocked blocked;
    std::thread(run_spawner, theirs.get(), std::move(unshared)).detach();
  } catch (const std::system_error& failure) {
    return error_text(failure.code().message());
  }
  if (int error = unshare_error.get(); error != 0) {
    return error_text(os_error_text(error));
  }
  state.socket = std::move(ours);
  return ok_status();
}

}  // namespace

Status start_spawner() {
  Spawner& state = spawner();
  std::lock_guard lock(state.mutex);
  return start_spawner_locked(state);
}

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

  StartRequest request{&candidate_texts, argv.data(), envp.data(), mark.data()};
  StartReply reply;
  std::array<UniqueFd, kReplyFds> fds;
  {
    Spawner& state = spawner();
    std::lock_guard lock(state.mutex);
    if (auto started = start_spawner_locked(state); !started) {
      return std::move(started).take_error();
    }
    StartRequest* sent = &request;
    while (::send(state.socket.get(), &sent, sizeof sent, MSG_NOSIGNAL) < 0) {
      if (errno != EINTR) {
        return error_text(os_error_text(errno));
      }
    }
    if (int error = receive_reply(state.socket.get(), reply, fds); error != 0) {
      return error_text(os_error_text(error));
    }
  }
  if (reply.error != 0) {
    return error_text(os_error_text(reply.error));
  }
  // The child is a zombie at worst until reaped, so its pid cannot be reused here.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, reply.pid, 0));
  if (pidfd < 0) {
    int error = errno;
    ::killpg(reply.pid, SIGKILL);
    (void)reap_ended(reply.pid);
    return error_text(os_error_text(error));
  }
  return ChildProcess(reply.pid, pidfd, fds[0].release(), fds[1].release(), on_drop);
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
