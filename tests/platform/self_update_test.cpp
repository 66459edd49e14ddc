#include "platform/self_update.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/helper_programs.h"
#include "support/pending_call.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zc {
namespace {

// Started by its bare name through PATH, the program replaces its executable and starts
// again: the new process is the replaced file, with the launch's arguments.
TEST(self_update, a_program_started_through_path_restarts_as_its_replacement) {
  test::TempDir dir;
  auto bin = dir.path() / "bin";
  std::filesystem::create_directory(bin);
  std::filesystem::copy_file(ZC_RESTART_PROBE, bin / "zephyr-cast");
  auto marker = dir.path() / "marker";
  const char* path = std::getenv("PATH");
  test::ScopedEnv env;
  env.set("PATH", bin.string() + ":" + (path != nullptr ? path : ""));
  env.set("ZC_PROBE_REPLACEMENT", ZC_UPDATE_MARKER_NEW);

  // From a folder without the program, so that only the PATH lookup finds it. Started and
  // awaited by hand: a child of the program's own kind has what it leaves behind killed when it
  // ends, the process that takes its place too.
  std::vector<std::string> args = {"/bin/sh",
                                   "-c",
                                   "cd \"$0\" && exec zephyr-cast \"$@\"",
                                   dir.path().string(),
                                   marker.string(),
                                   "--flag",
                                   "two words"};
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t shell = 0;
  ASSERT_EQ(::posix_spawn(&shell, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(shell, &status, 0), shell);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(test::eventually([&] {
    return test::read_file_text(marker) == "new\n--flag\ntwo words";
  })) << test::read_file_text(marker);
}

}  // namespace
}  // namespace zc
