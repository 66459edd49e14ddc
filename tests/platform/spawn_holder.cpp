// Starts `sleep 1000` through the process layer, writes its pid and a line feed to standard
// output, and waits until it is killed, as the application does while a job renders.

#include <unistd.h>

#include <cstdio>

#include "platform/process.h"

int main() {
  auto child = zc::platform::spawn_process("sleep", {"1000"}, zc::platform::OnDrop::kill_tree);
  if (!child) {
    return 1;
  }
  std::printf("%u\n", child->id());
  std::fflush(stdout);
  for (;;) {
    ::pause();
  }
}
