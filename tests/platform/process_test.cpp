#include "platform/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/pending_call.h"
#include "support/process_state.h"
#include "support/run_on_runtime.h"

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
      ASSERT_TRUE(kill_process_group(static_cast<std::uint32_t>(pid)).ok());
      EXPECT_TRUE(ends_within(pidfd, 10000));
    }
    if (pidfd >= 0) {
      ::close(pidfd);
    }
  }
}

TEST(process, killing_a_finished_group_is_no_error) {
  auto task = []() -> asio::awaitable<std::uint32_t> {
    auto child = spawn_process("true", {}, OnDrop::kill_tree);
    co_await collect_output(*child);
    co_return child->id();
  };
  std::uint32_t pid = test::run_on_runtime(task());
  EXPECT_TRUE(kill_process_group(pid).ok());
  EXPECT_FALSE(kill_process_group(0).ok());
}

}  // namespace
}  // namespace zc::platform
