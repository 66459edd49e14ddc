#pragma once
// What the fuzz targets share: the entry point that libFuzzer and the corpus replay call, and
// the check that ends the run with the property that failed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace zc::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::abort();
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace zc::fuzz

// Aborts, so that libFuzzer keeps the input and the replay fails, when `condition` is false.
#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::zc::fuzz::fail(#condition, __FILE__, __LINE__))
