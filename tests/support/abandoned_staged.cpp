/*
 * Makes staged files in a forked child, which sends their paths through a pipe, one a line, and
 * exits without cleaning up.
 */
#include "support/abandoned_staged.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/staged_file.h"

namespace zc::test {

std::vector<std::filesystem::path> abandoned_staged_files(
    const std::vector<std::filesystem::path>& targets) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // Keeps the staged files alive until the exit; one dropped in the loop would remove its file.
    std::vector<platform::StagedFile> kept;
    std::string names;
    for (const auto& target : targets) {
      auto staged = platform::StagedFile::create(target);
      // A failed create still sends an empty line, so the paths stay in step with the targets.
      names += (staged ? staged->path().string() : "") + "\n";
      if (staged) {
        kept.push_back(std::move(staged).value());
      }
    }
    ::write(out[1], names.data(), names.size());
    ::_exit(0);  // as if killed: no destructor runs
  }
  ::close(out[1]);
  std::string names;
  char buffer[4096];
  // Reads to the end before waiting for the child, which could otherwise block on a full pipe.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    names.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::vector<std::filesystem::path> paths;
  for (std::size_t at = 0, end; (end = names.find('\n', at)) != std::string::npos; at = end + 1) {
    paths.emplace_back(names.substr(at, end - at));
  }
  return paths;
}

}  // namespace zc::test
