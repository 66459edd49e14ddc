#pragma once
// The end of the program's work. Once the program is ending no new job starts. A job that
// writes an output holds a JobScope from before it creates its staged file until it has put
// the file in place or removed it, so that the ending program can wait for those jobs.

#include <optional>

namespace zc {

// From now on program_ending() answers true and no JobScope is granted.
void begin_program_end();
bool program_ending();

class JobScope {
 public:
  // A scope for a job about to start, or none once the program is ending.
  static std::optional<JobScope> enter();

  JobScope(JobScope&& other) noexcept;
  JobScope& operator=(JobScope&&) = delete;
  ~JobScope();

 private:
  JobScope() = default;
  bool held_ = true;
};

// Whether a job holds its scope.
bool jobs_running();

}  // namespace zc
