#include "support/held_fuse.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "platform/mount_table.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/eventually.h"
#include "support/run_program.h"
#include "support/work_bound.h"

extern char** environ;

namespace zc::test {

namespace fs = std::filesystem;

struct HeldFuse::State {
  fs::path root;  // a fresh folder: the mount point and the file system's error output
  fs::path point;
  pid_t pid = -1;
  platform::UniqueFd commands;  // its standard input, a socket so that a write never raises SIGPIPE
  std::thread reader;           // reads its standard output to the end

  mutable std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> held;
  std::size_t held_waited = 0;
  std::size_t answered = 0;  // commands it has carried out
  bool ended = false;        // its standard output has ended
};

namespace {

bool mounted(const fs::path& point) {
  auto mounts = platform::this_process_mounts();
  return std::any_of(mounts.begin(), mounts.end(),
                     [&](const platform::Mount& mount) { return mount.point == point; });
}

void read_told(HeldFuse::State& state, platform::UniqueFd told) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(told.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    std::lock_guard guard(state.lock);
    if (got <= 0) {
      state.ended = true;
      state.changed.notify_all();
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string_view line(pending.data(), end);
      if (line.starts_with("held ")) {
        state.held.emplace_back(line.substr(5));
      } else if (line.starts_with("ok ")) {
        ++state.answered;
      }
      pending.erase(0, end + 1);
    }
    state.changed.notify_all();
  }
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Starts the file system with its standard input on `commands` and its output on `told`.
Result<pid_t> start(const HeldFuse::State& state, const fs::path& backing, int commands, int told) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, commands, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, told, STDOUT_FILENO);
  std::string errors = (state.root / "errors").string();
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = ZC_HELD_FUSE;
  std::string point = state.point.string();
  std::string from = backing.string();
  char* argv[] = {program.data(), point.data(), from.data(), nullptr};
  pid_t pid = -1;
  int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    return error_text(program + ": " + platform::os_error_text(error));
  }
  return pid;
}

}  // namespace

HeldFuse::HeldFuse(std::unique_ptr<State> state) : state_(std::move(state)) {}

HeldFuse::HeldFuse(HeldFuse&&) noexcept = default;

Result<HeldFuse> HeldFuse::mount(const fs::path& backing) {
  if (std::string_view(ZC_HELD_FUSE).empty()) {
    return error_text("the FUSE test file system is not built: the build found no libfuse3");
  }
  if (geteuid() != 0) {
    return error_text("a FUSE mount that every user can reach needs root");
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    return error_text("/dev/fuse: " + platform::os_error_text(errno));
  }
  std::string pattern = (fs::temp_directory_path() / "zc-held-fuse-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return error_text("mkdtemp: " + platform::os_error_text(errno));
  }
  auto state = std::make_unique<State>();
  // Every user reaches the mount point.
  state->root = fs::canonical(pattern);
  state->point = state->root / "mount";
  HeldFuse fuse(std::move(state));
  State& made = *fuse.state_;
  if (::chmod(made.root.c_str(), 0755) != 0 || ::mkdir(made.point.c_str(), 0755) != 0) {
    return error_text(made.root.string() + ": " + platform::os_error_text(errno));
  }
  int commands[2];
  int told[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, commands) != 0) {
    return error_text("socketpair: " + platform::os_error_text(errno));
  }
  made.commands = platform::UniqueFd(commands[0]);
  platform::UniqueFd their_commands(commands[1]);
  if (::pipe2(told, O_CLOEXEC) != 0) {
    return error_text("pipe: " + platform::os_error_text(errno));
  }
  platform::UniqueFd our_told(told[0]);
  platform::UniqueFd their_told(told[1]);
  auto pid = start(made, backing, their_commands.get(), their_told.get());
  if (!pid) {
    return std::move(pid).take_error();
  }
  made.pid = *pid;
  their_told.reset();
  made.reader = std::thread(read_told, std::ref(made), std::move(our_told));

  bool up = eventually([&] {
    if (mounted(made.point)) {
      return true;
    }
    int status;
    if (::waitpid(made.pid, &status, WNOHANG) == made.pid) {
      made.pid = -1;
      return true;
    }
    return false;
  });
  if (made.pid < 0) {
    return error_text("the FUSE test file system ended before it mounted: " +
                      file_text(made.root / "errors"));
  }
  if (!up) {
    return error_text("the FUSE test file system did not mount");
  }
  return fuse;
}

HeldFuse::~HeldFuse() {
  if (!state_) {
    return;
  }
  State& state = *state_;
  if (state.pid > 0) {
    ::kill(state.pid, SIGTERM);
    int status;
    if (!eventually([&] { return ::waitpid(state.pid, &status, WNOHANG) == state.pid; })) {
      ::kill(state.pid, SIGKILL);
      ::waitpid(state.pid, &status, 0);
    }
  }
  state.commands.reset();
  if (state.reader.joinable()) {
    state.reader.join();
  }
  if (mounted(state.point)) {
    (void)run_program({"fusermount3", "-u", "-z", state.point.string()});
  }
  if (mounted(state.point)) {
    (void)run_program({"umount", "-l", state.point.string()});
  }
  // Never a removal of the whole folder: one through a mount left behind would reach the
  // backing folder.
  std::error_code ignored;
  fs::remove(state.root / "errors", ignored);
  fs::remove(state.point, ignored);
  fs::remove(state.root, ignored);
}

const fs::path& HeldFuse::path() const {
  return state_->point;
}

void HeldFuse::command(const std::string& line) {
  State& state = *state_;
  std::unique_lock guard(state.lock);
  std::size_t answered = state.answered + 1;
  std::string sent = line + "\n";
  if (::send(state.commands.get(), sent.data(), sent.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(sent.size())) {
    ADD_FAILURE() << "the FUSE test file system takes no command: " << std::strerror(errno);
    return;
  }
  if (!state.changed.wait_for(guard, kWorkBound,
                              [&] { return state.answered >= answered || state.ended; })) {
    give_up_on("the FUSE test file system's answer to " + line);
  }
  if (state.answered < answered) {
    ADD_FAILURE() << "the FUSE test file system ended before it carried out " << line;
  }
}

void HeldFuse::hold() {
  command("hold");
}

void HeldFuse::hold_flush() {
  command("hold flush");
}

void HeldFuse::release() {
  command("release");
}

bool HeldFuse::wait_held(std::chrono::milliseconds timeout) {
  State& state = *state_;
  std::unique_lock guard(state.lock);
  state.changed.wait_for(guard, timeout,
                         [&] { return state.held.size() > state.held_waited || state.ended; });
  if (state.held.size() <= state.held_waited) {
    return false;
  }
  ++state.held_waited;
  return true;
}

std::vector<std::string> HeldFuse::held() const {
  std::lock_guard guard(state_->lock);
  return state_->held;
}

}  // namespace zc::test
