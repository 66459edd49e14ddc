// Time per MiB of reading a whole document, an array of small objects of 1, 4 and 16 MiB,
// against the library's plain parse of the same text. Both should stay flat as the size grows.
// Each benchmark reads once before timing; a refused document fails the benchmark and the
// program.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>

#include "base/json_text.h"
#include "bench_main.h"

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// `[{"id":0,"name":"item 0","on":true},...]` of at least `bytes` bytes.
std::string small_objects(std::size_t bytes) {
  std::string text = "[";
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    text += i == 0 ? "" : ",";
    text += R"({"id":)" + std::to_string(i) + R"(,"name":"item )" + std::to_string(i) +
            R"(","on":true})";
  }
  return text + "]";
}

// `read` gives the parsed value, or nothing with the reason for a refused document.
template <class Read>
void run(benchmark::State& state, Read read) {
  std::string text = small_objects(static_cast<std::size_t>(state.range(0)) * kMiB);
  if (auto reason = read(text).second; !reason.empty()) {
    zc::bench::failed = true;
    state.SkipWithError(("the document was refused: " + reason).c_str());
    return;
  }
  for (auto _ : state) {
    auto parsed = read(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["s_per_MiB"] = benchmark::Counter(
      static_cast<double>(text.size()) / kMiB,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_parse_json_document(benchmark::State& state) {
  run(state, [](const std::string& text) {
    auto parsed = zc::parse_json_document(text, zc::DuplicateKeys::reject);
    return std::pair(parsed.ok() ? std::move(parsed).value() : zc::json(),
                     parsed.ok() ? std::string() : parsed.error());
  });
}
BENCHMARK(BM_parse_json_document)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_plain_parse(benchmark::State& state) {
  run(state, [](const std::string& text) {
    return std::pair(nlohmann::json::parse(text), std::string());
  });
}
BENCHMARK(BM_plain_parse)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return zc::bench::run_benchmarks(argc, argv);
}
