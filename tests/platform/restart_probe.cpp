// Stands in for the application when it restarts after an update: finds its executable as the
// shell does at start-up, replaces that file with the program named by ZC_PROBE_REPLACEMENT,
// as an installed update does, and starts again. Exits 0 when the new process started.

#include <cstdlib>
#include <filesystem>

#include "platform/self_update.h"

int main() {
  auto executable = zc::platform::running_executable();
  const char* replacement = std::getenv("ZC_PROBE_REPLACEMENT");
  if (!executable || replacement == nullptr) {
    return 2;
  }
  std::filesystem::path staged = executable->string() + ".new";
  std::filesystem::copy_file(replacement, staged);
  std::filesystem::rename(staged, *executable);
  return zc::platform::start_again(*executable) ? 0 : 1;
}
