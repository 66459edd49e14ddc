// How long extracting an archive of many small entries takes, with its central directory in
// the order of the entries' data and back to front: 1,000, 3,000 and 10,000 entries each.
// Each run extracts into a fresh folder; a failed extraction fails the benchmark.
// Usage: build/bench/zc_bench_zip

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/folder_call.h"
#include "local/file_commands.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace {

namespace fs = std::filesystem;

void extract_many(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const bool back_to_front = state.range(1) != 0;
  std::vector<zc::test::ZipEntrySpec> entries;
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < count; ++i) {
    entries.push_back({.name = fmt::format("dir{}/f{:05}.txt", i % 10, i), .data = "data"});
    order.push_back(back_to_front ? count - 1 - i : i);
  }
  zc::test::TempDir tmp;
  fs::path zip = tmp.path() / "many.zip";
  zc::test::write_file(zip.string(), zc::test::build_zip(entries, order));
  int run = 0;
  for (auto _ : state) {
    fs::path dest = tmp.path() / fmt::format("out{}", run++);
    zc::FolderSteps steps;
    zc::Status status = zc::extract_zip(zip.string(), dest.string(), steps);
    if (!status.ok()) {
      state.SkipWithError(status.error().c_str());
      return;
    }
  }
  state.SetLabel(back_to_front ? "back to front" : "in order");
}

BENCHMARK(extract_many)
    ->ArgsProduct({{1000, 3000, 10000}, {0, 1}})
    ->ArgNames({"entries", "back_to_front"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
