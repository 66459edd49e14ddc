#pragma once
// A benchmark's private surroundings: XDG folders in a temporary home, no inherited work
// folder, a work folder with helper programs, and the log started in it.

#include <optional>

#include "support/helper_programs.h"
#include "support/temp_dir.h"

namespace zc::bench {

class BenchHome {
 public:
  BenchHome();

  test::HelperPrograms& helpers() { return *helpers_; }

 private:
  test::TempDir home_;
  std::optional<test::HelperPrograms> helpers_;
};

}  // namespace zc::bench
