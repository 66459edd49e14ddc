#pragma once
// Running a program found through PATH and collecting its exit code and output, for tests that
// check what real tools make of our arguments.

#include <string>
#include <vector>

namespace zc::test {

struct ProgramRun {
  int exit_code = -1;  // -1 when it could not be started or awaited; 128 + n for signal n
  std::string out;
  std::string err;
};

ProgramRun run_program(const std::vector<std::string>& argv);

}  // namespace zc::test
