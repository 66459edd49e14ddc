#include "platform/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/kernel_file.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace zc::platform {
namespace {

// Enough decimal digits for any pid.
constexpr std::size_t kPidDigits = 10;
// Rounds of the search for processes that a stopped one started just before it stopped.
constexpr int kSearchRounds = 64;

// glibc's declarations of these lack C linkage.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void signal_pidfd(int pidfd, int signal) {
  (void)::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
}

std::optional<pid_t> parent_of(pid_t pid) {
  // "pid (name) state ppid ...": the name may hold blanks and parentheses.
  std::string stat = kernel_file_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) {
    return std::nullopt;
  }
  const char* first = stat.data() + close + 4;
  pid_t parent = 0;
  auto [end, error] = std::from_chars(first, stat.data() + stat.size(), parent);
  return error == std::errc() ? std::optional<pid_t>(parent) : std::nullopt;
}

bool carries_mark(pid_t pid, std::string_view mark) {
  std::string environment = kernel_file_text("/proc/" + std::to_string(pid) + "/environ");
  for (std::size_t at = environment.find(mark); at != std::string::npos;
       at = environment.find(mark, at + 1)) {
    bool starts = at == 0 || environment[at - 1] == '\0';
    std::size_t end = at + mark.size();
    if (starts && (end == environment.size() || environment[end] == '\0')) {
      return true;
    }
  }
  return false;
}

std::vector<pid_t> all_processes() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return pids;
  }
  while (const dirent* entry = ::readdir(proc)) {
    std::string_view name(entry->d_name);
    pid_t pid = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error == std::errc() && end == name.data() + name.size()) {
      pids.push_back(pid);
    }
  }
  ::closedir(proc);
  return pids;
}

// The processes below `leader` by parent links, those that carry `mark`, and those below them.
std::unordered_set<pid_t> tree_of(pid_t leader, std::string_view mark) {
  std::unordered_multimap<pid_t, pid_t> children;
  std::vector<pid_t> open = {leader};
  for (pid_t pid : all_processes()) {
    if (auto parent = parent_of(pid)) {
      children.emplace(*parent, pid);
    }
    if (carries_mark(pid, mark)) {
      open.push_back(pid);
    }
  }
  std::unordered_set<pid_t> tree(open.begin(), open.end());
  while (!open.empty()) {
    pid_t parent = open.back();
    open.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      if (tree.insert(it->second).second) {
        open.push_back(it->second);
      }
    }
  }
  tree.erase(leader);
  tree.erase(::getpid());
  return tree;
}

std::string mark_of(pid_t pid) {
  return std::string(kTreeMarkVariable) + "=" + std::to_string(pid);
}

}  // namespace

std::string blank_tree_mark() {
  return std::string(kTreeMarkVariable) + "=" + std::string(kPidDigits, '\0');
}

void write_tree_mark(char* mark, pid_t pid) {
  char* digits = mark + kTreeMarkVariable.size() + 1;
  char reversed[kPidDigits];
  std::size_t count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0 && count < kPidDigits);
  for (std::size_t i = 0; i < count; ++i) {
    digits[i] = reversed[count - 1 - i];
  }
  if (count < kPidDigits) {
    digits[count] = '\0';
  }
}

Status kill_process_tree(std::uint32_t pid) {
  // Group 0 would be our own, and 1 is init's.
  if (pid <= 1) {
    return error_text(os_error_text(EINVAL));
  }
  const auto leader = static_cast<pid_t>(pid);
  if (::killpg(leader, SIGSTOP) != 0 && errno != ESRCH) {
    return error_text(os_error_text(errno));
  }
  const std::string mark = mark_of(leader);
  // Each found process is held through a pidfd, so that its pid cannot name another one by the
  // time it is killed.
  std::vector<UniqueFd> held;
  std::unordered_set<pid_t> stopped;
  for (int round = 0; round < kSearchRounds; ++round) {
    std::unordered_set<pid_t> tree = tree_of(leader, mark);
    bool more = false;
    for (pid_t member : tree) {
      if (stopped.contains(member)) {
        continue;
      }
      UniqueFd pidfd(open_pidfd(member));
      if (pidfd.get() < 0) {
        continue;
      }
      // Still the process that was found, not one that took its pid since.
      auto parent = parent_of(member);
      if (!(parent && (*parent == leader || tree.contains(*parent))) &&
          !carries_mark(member, mark)) {
        continue;
      }
      signal_pidfd(pidfd.get(), SIGSTOP);
      stopped.insert(member);
      held.push_back(std::move(pidfd));
      more = true;
    }
    if (!more) {
      break;
    }
  }
  for (const UniqueFd& pidfd : held) {
    signal_pidfd(pidfd.get(), SIGKILL);
  }
  if (::killpg(leader, SIGKILL) != 0 && errno != ESRCH) {
    return error_text(os_error_text(errno));
  }
  return ok_status();
}

}  // namespace zc::platform
