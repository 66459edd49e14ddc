#include "support/kill_during.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace zc::test {

void kill_during_writes(const std::function<void(int)>& write, std::chrono::microseconds delay) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t child = fork();
  if (child < 0) {
    throw std::runtime_error("fork failed");
  }
  if (child == 0) {
    close(pipe_fds[0]);
    for (int i = 0;; ++i) {
      write(i);
      char done = 1;
      if (::write(pipe_fds[1], &done, 1) != 1) {
        _exit(1);
      }
    }
  }
  close(pipe_fds[1]);
  char done = 0;
  if (read(pipe_fds[0], &done, 1) == 1) {
    std::this_thread::sleep_for(delay);
  }
  kill(child, SIGKILL);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
}

void kill_at_every_step(const std::function<void(int)>& write, const std::function<void()>& check,
                        int trials) {
  auto start = std::chrono::steady_clock::now();
  write(0);
  auto one = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  for (int i = 0; i < trials; ++i) {
    kill_during_writes(write, one * 3 * i / (2 * trials));
    check();
  }
}

}  // namespace zc::test
