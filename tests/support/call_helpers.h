#pragma once
// Calling commands and waiting for their answer in tests.

#include <chrono>
#include <future>
#include <optional>
#include <span>
#include <string>

#include "dispatcher.h"

namespace zc::test {

struct Answer {
  bool ok = false;
  json value;
};

// Dispatches a call against `table` and waits for its answer, up to kWorkBound; nullopt when
// the table has no such command.
std::optional<Answer> call_command(std::span<const Command> table, AppHandle& app,
                                   const std::string& name, std::optional<json> args);

}  // namespace zc::test
