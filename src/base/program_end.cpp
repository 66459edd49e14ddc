/*
 * Keeps a count of running jobs and an ending flag under one mutex. JobScope::enter tests the flag
 * and raises the count in one locked step, so after begin_program_end the count can only fall.
 * Call that first, then wait for jobs_running to turn false.
 */
#include "base/program_end.h"

#include <cstddef>
#include <mutex>

namespace zc {
namespace {

struct Jobs {
  std::mutex mutex;
  std::size_t running = 0;
  bool ending = false;
};

// Never destroyed: jobs may still end while the process exits.
Jobs& jobs() {
  static Jobs* state = new Jobs;
  return *state;
}

}  // namespace

void begin_program_end() {
  Jobs& state = jobs();
  std::lock_guard lock(state.mutex);
  state.ending = true;
}

bool program_ending() {
  Jobs& state = jobs();
  std::lock_guard lock(state.mutex);
  return state.ending;
}

std::optional<JobScope> JobScope::enter() {
  Jobs& state = jobs();
  std::lock_guard lock(state.mutex);
  if (state.ending) {
    return std::nullopt;
  }
  ++state.running;
  return JobScope();
}

JobScope::JobScope(JobScope&& other) noexcept : held_(other.held_) {
  // The moved-from scope gives up its claim, so one job is subtracted once.
  other.held_ = false;
}

JobScope::~JobScope() {
  if (!held_) {
    return;
  }
  Jobs& state = jobs();
  std::lock_guard lock(state.mutex);
  --state.running;
}

bool jobs_running() {
  Jobs& state = jobs();
  std::lock_guard lock(state.mutex);
  return state.running > 0;
}

}  // namespace zc
