#pragma once
// Starting a command without waiting for it, and waiting for its answer.

#include <future>
#include <string>

#include "dispatcher.h"
#include "support/call_helpers.h"
#include "support/eventually.h"

namespace zc::test {

// Dispatches the call against the program's table; the future holds its answer.
std::future<Answer> start_command(AppHandle& app, std::string name, json args);

// The answer, once it came; ends the test program after kWorkBound.
Answer answer_of(std::future<Answer>& future);

}  // namespace zc::test
