#pragma once
// The random draws of the command builder, behind an interface so that a test can script them.

#include <cstddef>
#include <cstdint>

namespace zc {

class RandomSource {
 public:
  virtual ~RandomSource() = default;

  // A float between a and b, both ends included; a when a == b.
  virtual double uniform(double a, double b) = 0;
  // An integer between a and b, both ends included, each equally likely.
  virtual std::int32_t integer(std::int32_t a, std::int32_t b) = 0;
  // An integer below n, each equally likely; n is at least 1.
  virtual std::size_t index_below(std::size_t n) = 0;
};

// The generator of the calling thread, seeded from the operating system. Its draws are total:
// a reversed pair draws between the two bounds, a pair with a non-finite bound gives a value
// from the float arithmetic over it (possibly infinite or NaN), and index_below(0) gives 0.
RandomSource& thread_random_source();

}  // namespace zc
