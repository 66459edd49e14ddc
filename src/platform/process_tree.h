#pragma once
// The processes that a child started, wherever they went. A child leads a group of its own, is
// the subreaper of what it starts, so that an orphan of it stays below it while it runs, and
// carries a mark in its environment, which what it starts inherits: so a process that left the
// group or the session is found by its parent links while the child runs, and by the mark once
// the child has ended.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zc::platform {

// The environment variable of the mark; its value is the child's pid in decimal.
inline constexpr std::string_view kTreeMarkVariable = "ZEPHYRCAST_PROCESS_TREE";

// Room for the mark of a child whose pid is not known yet: "NAME=" and a value that
// write_tree_mark fills in, between vfork and exec.
std::string blank_tree_mark();

// Writes `pid` into a mark made by blank_tree_mark. Async-signal-safe.
void write_tree_mark(char* mark, pid_t pid);

// SIGKILL to the process group led by `pid`, to every process below it by parent links, and to
// every process that carries its mark; each is stopped first, so that none starts another
// meanwhile. A group that no longer exists is no error; pids 0 and 1 are refused.
Status kill_process_tree(std::uint32_t pid);

}  // namespace zc::platform
