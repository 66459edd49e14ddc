#pragma once
// The main function of a benchmark program whose benchmarks can find that they cannot run:
// it runs the benchmarks named on the command line, then fails when one of them said so.

#include <benchmark/benchmark.h>

namespace zc::bench {

// Set by a benchmark that could not run what it measures.
inline bool failed = false;

inline int run_benchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return failed ? 1 : 0;
}

}  // namespace zc::bench
