#include "platform/process.h"
#include "platform/process_tree.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_runtime.h"
#include "support/eventually.h"
#include "support/held_fuse.h"
#include "support/helper_programs.h"
#include "support/pending_call.h"
#include "support/process_state.h"
#include "support/run_on_runtime.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zc::platform {
namespace {

namespace asio = boost::asio;

asio::awaitable<Result<ProcessOutput>> run_sh(std::string script,
                                              std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"-c", std::move(script), "sh"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto child = spawn_process("sh", args, OnDrop::kill_tree);
  if (!child) {
    co_return std::move(child).take_error();
  }
  co_return co_await collect_output(*child);
}

// The name of the program that the process runs, or none once it is gone.
std::string program_name(pid_t pid) {
  std::string name = test::read_file_text("/proc/" + std::to_string(pid) + "/comm");
  return name.empty() ? name : name.substr(0, name.size() - 1);
}

// Whether the process has started sleep and sleeps in it, its start complete.
bool sleeps_in_sleep(pid_t pid) {
  return program_name(pid) == "sleep" && test::process_state(pid) == 'S';
}

// Whether the process carries the mark of the tree led by `leader` in its environment.
bool carries_tree_mark(pid_t pid, pid_t leader) {
  std::string environment =
      test::read_file_text("/proc/" + std::to_string(pid) + "/environ") + '\0';
  std::string mark = std::string(kTreeMarkVariable) + "=" + std::to_string(leader) + '\0';
  return environment.starts_with(mark) || environment.find('\0' + mark) != std::string::npos;
}

// The live processes that carry the mark of the tree led by `leader`; an ended one has none.
std::vector<pid_t> marked_processes(pid_t leader) {
  std::vector<pid_t> marked;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") == std::string::npos &&
        carries_tree_mark(std::stoi(name), leader)) {
      marked.push_back(std::stoi(name));
    }
  }
  return marked;
}

TEST(process, runs_by_name_and_collects_both_pipes) {
  struct Case {
    std::string script;
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {"echo out; echo err >&2; exit 3", {}, 3, "out\n", "err\n"},
      // Arguments arrive unsplit and unchanged.
      {"printf '%s|' \"$@\"", {"a b", "ü\"x", ""}, 0, "a b|ü\"x||", ""},
      // A death by signal is 128 + the signal number.
      {"kill -TERM $$", {}, 128 + SIGTERM, "", ""},
      {"kill -KILL $$", {}, 128 + SIGKILL, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto result = test::run_on_runtime(run_sh(c.script, c.args));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->code, c.code);
    EXPECT_EQ(result->out, c.out);
    EXPECT_EQ(result->err, c.err);
  }
}

TEST(process, standard_input_is_the_null_device) {
  // Our own standard input is a pipe here, which a child must not inherit.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int saved = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  auto result = test::run_on_runtime(run_sh("readlink /proc/self/fd/0; cat"));
  ::dup2(saved, STDIN_FILENO);
  for (int fd : {saved, fds[0], fds[1]}) {
    ::close(fd);
  }
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->out, "/dev/null\n");
}

TEST(process, drains_both_pipes_at_once) {
  // 1 MiB on the error pipe before anything on the output pipe: reading one pipe to its end
  // before the other would leave the child blocked on a full pipe.
  auto result = test::run_on_runtime(
      run_sh("head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero; exit 7"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->code, 7);
  EXPECT_EQ(result->out.size(), 1048576u);
  EXPECT_EQ(result->err.size(), 1048576u);
}

// An argument is passed up to its first NUL character only, so one that holds NUL is refused.
TEST(process, an_argument_with_nul_is_refused) {
  using namespace std::string_literals;
  for (const auto& args :
       {std::vector<std::string>{"-c", "echo a\0b"s}, std::vector<std::string>{"\0"s}}) {
    auto child = spawn_process("sh", args, OnDrop::kill_tree);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error(), "an argument holds a NUL character");
  }
  EXPECT_FALSE(spawn_process("s\0h"s, {}, OnDrop::kill_tree).ok());
}

TEST(process, missing_program_is_an_os_error) {
  auto child = spawn_process("zc-no-such-program", {}, OnDrop::kill_tree);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error(), "No such file or directory");
}

// As execvp: a folder where the program is missing is passed over, and when the search met
// only copies that may not be run, that is what it reports.
TEST(process, a_path_search_tells_a_program_it_may_not_run_from_a_missing_one) {
  test::TempDir tmp;
  auto program = [&](const std::string& folder, std::filesystem::perms mode) {
    std::filesystem::create_directories(tmp.path() / folder);
    auto path = tmp.path() / folder / "zc-probe";
    std::ofstream(path) << "#!/bin/sh\necho ran from " << folder << "\n";
    std::filesystem::permissions(path, mode);
  };
  const auto plain = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  const auto runnable = plain | std::filesystem::perms::owner_exec;
  program("plain", plain);
  program("other plain", plain);
  program("runnable", runnable);
  struct Case {
    std::vector<std::string> folders;  // PATH, in order
    std::string outcome;               // the program's output, or the error
  } cases[] = {
      {{"missing"}, "No such file or directory"},
      {{"plain"}, "Permission denied"},
      {{"missing", "plain", "missing"}, "Permission denied"},
      {{"plain", "other plain"}, "Permission denied"},
      {{"plain", "runnable"}, "ran from runnable\n"},
      {{"missing", "runnable", "plain"}, "ran from runnable\n"},
  };
  for (const Case& c : cases) {
    std::string path;
    for (const auto& folder : c.folders) {
      path += (path.empty() ? "" : ":") + (tmp.path() / folder).string();
    }
    SCOPED_TRACE(path);
    test::ScopedEnv env;
    env.set("PATH", path);
    auto task = []() -> asio::awaitable<Result<ProcessOutput>> {
      auto child = spawn_process("zc-probe", {}, OnDrop::kill_tree);
      if (!child) {
        co_return std::move(child).take_error();
      }
      co_return co_await collect_output(*child);
    };
    auto result = test::run_on_runtime(task());
    EXPECT_EQ(result ? result->out : result.error(), c.outcome);
  }
}

// The child keeps no descriptor of ours above the standard three, whether or not it was
// marked to close on exec.
TEST(process, a_child_holds_no_descriptor_of_ours_above_two) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // not closed on exec
  for (int lowest : {3, 100, 1000}) {
    int fd = ::fcntl(fds[0], F_DUPFD, lowest);
    ASSERT_GE(fd, lowest);
    SCOPED_TRACE(fd);
    auto result = test::run_on_runtime(run_sh(
        "if [ -e /proc/$$/fd/$1 ]; then echo open; else echo closed; fi", {std::to_string(fd)}));
    ::close(fd);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->out, "closed\n");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// With descriptors 0 and 1 closed, the next pipes take those numbers: the child still gets
// each pipe end on the standard stream it was given for.
TEST(process, a_child_gets_its_pipes_when_they_have_standard_numbers) {
  int saved_in = ::dup(STDIN_FILENO);
  int saved_out = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved_in, 0);
  ASSERT_GE(saved_out, 0);
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);
  auto result = test::run_on_runtime(run_sh("echo out; echo err >&2; readlink /proc/self/fd/0"));
  ::dup2(saved_in, STDIN_FILENO);
  ::dup2(saved_out, STDOUT_FILENO);
  ::close(saved_in);
  ::close(saved_out);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->code, 0) << result->err;
  EXPECT_EQ(result->out, "out\n/dev/null\n");
  EXPECT_EQ(result->err, "err\n");
}

// The child leads a group of its own, and killing the tree also ends a grandchild: the output
// pipe that both hold only reaches its end once both are gone.
TEST(process, kill_tree_ends_grandchildren) {
  auto task = []() -> asio::awaitable<Result<ProcessOutput>> {
    auto child = spawn_process("sh", {"-c", "sleep 1000 & echo started; wait"}, OnDrop::kill_tree);
    if (!child) {
      co_return std::move(child).take_error();
    }
    std::array<char, 8> first;  // "started\n"
    co_await asio::async_read(child->stdout_pipe(), asio::buffer(first), asio::use_awaitable);
    EXPECT_EQ(::getpgid(static_cast<pid_t>(child->id())), static_cast<pid_t>(child->id()));
    child->kill_tree();
    co_return co_await collect_output(*child);
  };
  auto result = test::run_on_runtime(task());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->code, 128 + SIGKILL);
}

// Whatever the child started ends with its tree: a process in a new session or group, one
// whose parent ended, one with an emptied environment, which only its parent link ties to the
// tree, and what is left when the child ends by itself. Each records its pid in `left` and is
// killed once it sleeps in its program.
TEST(process, every_descendant_ends_with_the_tree) {
  struct Row {
    std::string name;
    std::string script;
    bool kill;    // killed while the child runs, else left when it ends
    bool marked;  // carries the tree's mark
  } rows[] = {
      {"a new session", "setsid /bin/sleep 1000 & echo $! > \"$1\"; wait", true, true},
      {"a new group",
       "perl -e 'setpgrp(0, 0); exec @ARGV' /bin/sleep 1000 & echo $! > \"$1\"; wait", true, true},
      {"a new session, its parent ended",
       "sh -c 'setsid /bin/sleep 1000 & echo $! > \"$1\"' sh \"$1\"; exec sleep 1000", true, true},
      {"an emptied environment", "env -i /usr/bin/setsid /bin/sleep 1000 & echo $! > \"$1\"; wait",
       true, false},
      {"left when the child ended", "setsid /bin/sleep 1000 & echo $! > \"$1\"", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    std::string left = (dir.path() / "left").string();
    auto child = spawn_process("sh", {"-c", row.script, "sh", left}, OnDrop::kill_tree);
    ASSERT_TRUE(child.ok()) << child.error();
    pid_t pid = 0;
    ASSERT_TRUE(test::eventually([&] {
      std::string text = test::read_file_text(left);
      pid = text.ends_with('\n') ? std::stoi(text) : 0;
      return pid > 0 && sleeps_in_sleep(pid);
    }));
    EXPECT_EQ(carries_tree_mark(pid, static_cast<pid_t>(child->id())), row.marked);
    if (row.kill) {
      child->kill_tree();
    }
    auto result = test::run_on_runtime(collect_output(*child));
    ASSERT_TRUE(result.ok()) << result.error();
    bool ended = test::eventually([&] { return test::process_ended(pid); });
    if (!ended) {
      ::kill(pid, SIGKILL);
    }
    EXPECT_TRUE(ended) << "a descendant outlived the tree";
  }
}

// Processes outside the child's group that each start one process after another while the
// tree is killed: those started after a round of the search had listed the processes are
// found by a later round, and one kill ends them all. Each starter tells when it has started
// ten, and stops at 500, so that a kill that misses one leaves the system its pids.
TEST(process, processes_started_during_the_kill_end_with_it) {
  constexpr int kStarters = 4;
  auto child = spawn_process(
      "sh",
      {"-c",
       "for starter in $(seq $1); do setsid sh -c 'i=0; while [ $i -lt 500 ]; do "
       "sleep 1000 >/dev/null & i=$((i+1)); [ $i = 10 ] && echo started; done' & done; wait",
       "sh", std::to_string(kStarters)},
      OnDrop::kill_tree);
  ASSERT_TRUE(child.ok()) << child.error();
  const auto leader = static_cast<pid_t>(child->id());
  auto started = [&]() -> asio::awaitable<std::string> {
    std::string lines(std::string_view("started\n").size() * kStarters, '\0');
    co_await asio::async_read(child->stdout_pipe(), asio::buffer(lines), asio::use_awaitable);
    co_return lines;
  };
  std::string lines = test::run_on_runtime(started());
  ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), kStarters) << lines;
  ASSERT_TRUE(kill_process_tree(static_cast<std::uint32_t>(leader)).ok());
  bool ended = test::eventually([&] { return marked_processes(leader).empty(); });
  for (int kill = 0; kill < 100 && !marked_processes(leader).empty(); ++kill) {
    (void)kill_process_tree(static_cast<std::uint32_t>(leader));
  }
  EXPECT_TRUE(ended) << "a process started during the kill outlived it";
  (void)test::run_on_runtime(collect_output(*child));
}

// A child is not left running when its parent is killed: the parent's death ends it.
TEST(process, a_child_ends_with_its_killed_parent) {
  auto task = []() -> asio::awaitable<Result<std::pair<pid_t, pid_t>>> {
    auto holder = spawn_process(ZC_SPAWN_HOLDER, {}, OnDrop::kill_tree);
    if (!holder) {
      co_return std::move(holder).take_error();
    }
    std::string line;
    co_await asio::async_read_until(holder->stdout_pipe(), asio::dynamic_buffer(line), '\n',
                                    asio::use_awaitable);
    pid_t child = std::stoi(line);
    pid_t parent = static_cast<pid_t>(holder->id());
    ::kill(parent, SIGKILL);
    (void)co_await holder->wait();
    co_return std::pair{parent, child};
  };
  auto pids = test::run_on_runtime(task());
  ASSERT_TRUE(pids.ok()) << pids.error();
  pid_t child = pids->second;
  bool ended = test::eventually([&] { return test::process_ended(child); });
  if (!ended) {
    ::kill(child, SIGKILL);
  }
  EXPECT_TRUE(ended) << "the child of a killed parent still runs";
}

struct TracedChange {
  pid_t task = 0;
  int status = 0;
};

// Waits for a stop or the end of one of the traced `tasks`; nullopt after 20 s.
std::optional<TracedChange> traced_change(const std::vector<pid_t>& tasks) {
  TracedChange change;
  bool changed = test::eventually([&] {
    for (pid_t task : tasks) {
      pid_t done = ::waitpid(task, &change.status, __WALL | WNOHANG);
      if (done < 0 && errno != EINTR) {  // gone: as an end
        change = {task, 0};
        return true;
      }
      if (done == task) {
        change.task = task;
        return true;
      }
    }
    return false;
  });
  return changed ? std::optional(change) : std::nullopt;
}

// Waits for a stop or the end of a traced process; nullopt after 20 s.
std::optional<int> traced_status(pid_t pid) {
  auto change = traced_change({pid});
  return change ? std::optional<int>(change->status) : std::nullopt;
}

// Runs the traced program, whose threads are `tasks` (at first its own pid), and each thread it
// starts, until one starts a child; that child's pid, or -1 when the program ended or started
// none in time.
pid_t trace_until_vfork(std::vector<pid_t>& tasks) {
  for (;;) {
    auto changed = traced_change(tasks);
    if (!changed || !WIFSTOPPED(changed->status)) {
      return -1;
    }
    int status = changed->status;
    int event = status >> 16;
    unsigned long message = 0;
    if (event != 0) {
      ::ptrace(PTRACE_GETEVENTMSG, changed->task, nullptr, &message);
    }
    if (event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_FORK) {
      return static_cast<pid_t>(message);
    }
    if (event == PTRACE_EVENT_CLONE) {
      tasks.push_back(static_cast<pid_t>(message));
    }
    // The stop after its exec, a thread's first stop, or a signal passed on.
    int signal = WSTOPSIG(status) == SIGTRAP || WSTOPSIG(status) == SIGSTOP ? 0 : WSTOPSIG(status);
    ::ptrace(PTRACE_CONT, changed->task, nullptr, signal);
  }
}

// Runs the traced `child`, from its first stop, until it is about to set its death signal;
// false when it ended or came to start its program first.
bool trace_until_death_signal_call(pid_t child) {
  for (;;) {
    auto status = traced_status(child);
    if (!status || !WIFSTOPPED(*status)) {
      return false;
    }
    if (WSTOPSIG(*status) == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      ::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info);
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_prctl &&
          info.entry.args[0] == PR_SET_PDEATHSIG) {
        return true;
      }
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_execve) {
        return false;
      }
    }
    ::ptrace(PTRACE_SYSCALL, child, nullptr, 0);
  }
}

// A child whose parent ends before the child has set its death signal would never receive
// it: it ends instead of starting its program. The test traces a program that starts a child,
// holds that child just before it sets the death signal, and kills the program meanwhile.
TEST(process, a_child_whose_parent_ended_before_its_death_signal_was_set_does_not_start) {
  pid_t holder = ::fork();
  if (holder == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::execl(ZC_SPAWN_HOLDER, ZC_SPAWN_HOLDER, nullptr);
    ::_exit(127);
  }
  ASSERT_GT(holder, 0);
  auto first_stop = traced_status(holder);
  bool traced = first_stop && WIFSTOPPED(*first_stop) &&
                ::ptrace(PTRACE_SETOPTIONS, holder, nullptr,
                         PTRACE_O_TRACEVFORK | PTRACE_O_TRACEFORK | PTRACE_O_TRACECLONE |
                             PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) == 0 &&
                ::ptrace(PTRACE_CONT, holder, nullptr, 0) == 0;
  std::vector<pid_t> tasks{holder};
  pid_t child = traced ? trace_until_vfork(tasks) : -1;
  bool held = child > 0 && trace_until_death_signal_call(child);

  ::kill(holder, SIGKILL);
  for (auto change = traced_change(tasks); change; change = traced_change(tasks)) {
    if (!WIFSTOPPED(change->status)) {
      std::erase(tasks, change->task);
      if (tasks.empty()) {
        break;
      }
    }
  }
  ASSERT_TRUE(traced) << "the program could not be traced: " << std::strerror(errno);
  ASSERT_GT(child, 0) << "the program started no child";
  ::ptrace(PTRACE_DETACH, child, nullptr, 0);
  bool ended = test::eventually([&] { return test::process_ended(child); });
  if (!ended) {
    ::kill(child, SIGKILL);
  }
  ASSERT_TRUE(held) << "the child did not set its death signal before it started its program";
  EXPECT_TRUE(ended) << "the child of an ended parent started its program";
}

bool ends_within(int pidfd, int milliseconds) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, milliseconds) == 1;
}

TEST(process, dropping_kills_only_when_asked) {
  for (OnDrop on_drop : {OnDrop::kill_tree, OnDrop::leave_running}) {
    SCOPED_TRACE(on_drop == OnDrop::kill_tree ? "kill_tree" : "leave_running");
    pid_t pid = 0;
    {
      auto child = spawn_process("sleep", {"1000"}, on_drop);
      ASSERT_TRUE(child.ok()) << child.error();
      pid = static_cast<pid_t>(child->id());
    }
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (on_drop == OnDrop::kill_tree) {
      // Already reaped is fine too: then there is no pid left to open.
      EXPECT_TRUE(pidfd < 0 || ends_within(pidfd, 10000));
    } else {
      ASSERT_GE(pidfd, 0);
      EXPECT_FALSE(ends_within(pidfd, 0));
      ASSERT_TRUE(kill_process_tree(static_cast<std::uint32_t>(pid)).ok());
      EXPECT_TRUE(ends_within(pidfd, 10000));
    }
    if (pidfd >= 0) {
      ::close(pidfd);
    }
  }
}

// A kill from another thread while the child is being reaped, between the reaping and its
// record. The stand-in for waitpid runs it then and waits until it has ended or waits itself.
struct KillWhileReaped {
  ChildProcess* child = nullptr;
  std::thread killer;
  std::atomic<pid_t> killer_thread{0};
  std::atomic<bool> kill_returned{false};
};
KillWhileReaped kill_while_reaped;

// Whether the thread waits in a futex call, as on a lock that another thread holds.
bool waits_on_a_lock(pid_t thread) {
  std::string call = test::read_file_text("/proc/self/task/" + std::to_string(thread) + "/syscall");
  return call.starts_with(std::to_string(SYS_futex) + " ");
}

pid_t reap_and_kill_meanwhile(pid_t pid, int* status, int options) {
  pid_t reaped = ::waitpid(pid, status, options);
  KillWhileReaped& race = kill_while_reaped;
  if (reaped == pid && race.child != nullptr && pid == static_cast<pid_t>(race.child->id())) {
    race.killer = std::thread([&race] {
      race.killer_thread = ::gettid();
      race.child->kill_tree();
      race.kill_returned = true;
    });
    (void)test::eventually([&race] {
      pid_t thread = race.killer_thread;
      return race.kill_returned || (thread != 0 && waits_on_a_lock(thread));
    });
  }
  return reaped;
}

// Once the child is reaped its id may name another process, so a kill from another thread
// while it is reaped waits for the reaping and then sends nothing. A process that the child
// left in its group keeps the group's id in use after the reaping, as another process taking
// the id would: a kill that reached the id would stop or end it.
TEST(process, a_kill_from_another_thread_while_the_child_is_reaped_sends_nothing) {
  auto child = spawn_process("sh", {"-c", "sleep 1000 >/dev/null & echo $!; exec sleep 1000"},
                             OnDrop::kill_tree);
  ASSERT_TRUE(child.ok()) << child.error();
  auto left_pid = [&]() -> asio::awaitable<pid_t> {
    std::string line;
    co_await asio::async_read_until(child->stdout_pipe(), asio::dynamic_buffer(line), '\n',
                                    asio::use_awaitable);
    co_return std::stoi(line);
  };
  pid_t left = test::run_on_runtime(left_pid());
  ASSERT_TRUE(test::eventually([&] { return sleeps_in_sleep(left); }));
  kill_while_reaped.child = &*child;
  ReapStep before = set_reap_step(reap_and_kill_meanwhile);
  ::kill(static_cast<pid_t>(child->id()), SIGKILL);
  auto code = test::run_on_runtime(child->wait());
  set_reap_step(before);
  bool raced = kill_while_reaped.killer.joinable();
  if (raced) {
    kill_while_reaped.killer.join();
  }
  kill_while_reaped.child = nullptr;
  kill_while_reaped.killer_thread = 0;
  kill_while_reaped.kill_returned = false;
  auto state = test::process_state(left);
  ::kill(left, SIGKILL);
  ASSERT_TRUE(raced) << "the child was reaped without the stand-in";
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 128 + SIGKILL);
  EXPECT_EQ(state, 'S') << "a kill after the reaping reached the child's id";
}

// Every close of a file on a folder that does not answer waits on it: a child started while
// the program holds such a file open must not close a copy of it, and its start must not wait.
TEST(process, a_start_while_a_file_on_a_folder_that_does_not_answer_is_open_does_not_wait) {
  // As the program does before it opens any file.
  ASSERT_TRUE(start_spawner().ok());
  test::TempDir backing;
  auto mounted = test::HeldFuse::mount(backing.path());
  if (!mounted) {
    GTEST_SKIP() << mounted.error();
  }
  test::HeldFuse& fuse = *mounted;
  int held = ::open((fuse.path() / "held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0) << std::strerror(errno);
  fuse.hold();
  auto task = []() -> asio::awaitable<Result<ProcessOutput>> {
    auto child = spawn_process("echo", {"started"}, OnDrop::kill_tree);
    if (!child) {
      co_return std::move(child).take_error();
    }
    co_return co_await collect_output(*child);
  };
  auto run = std::async(std::launch::async, [&] { return test::run_on_runtime(task()); });
  bool ended = run.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  bool still_open = ::fcntl(held, F_GETFD) >= 0;
  fuse.release();
  auto result = run.get();
  ::close(held);
  ASSERT_TRUE(ended) << "the start waited on the folder";
  EXPECT_TRUE(still_open);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->out, "started\n");
}

TEST(process, killing_a_finished_group_is_no_error) {
  auto task = []() -> asio::awaitable<std::uint32_t> {
    auto child = spawn_process("true", {}, OnDrop::kill_tree);
    co_await collect_output(*child);
    co_return child->id();
  };
  std::uint32_t pid = test::run_on_runtime(task());
  EXPECT_TRUE(kill_process_tree(pid).ok());
  EXPECT_FALSE(kill_process_tree(0).ok());
}

}  // namespace
}  // namespace zc::platform
