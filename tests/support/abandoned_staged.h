#pragma once
// Staged files whose writer has gone without finishing them, as a writer killed mid-way, or a
// machine that stopped, leaves them.

#include <filesystem>
#include <vector>

namespace zc::test {

// One staged file per target, made by a child process that then ends as if killed: no
// destructor runs and its locks go with it. Answers their paths, in the targets' order.
std::vector<std::filesystem::path> abandoned_staged_files(
    const std::vector<std::filesystem::path>& targets);

}  // namespace zc::test
