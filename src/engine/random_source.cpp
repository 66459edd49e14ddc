#include "engine/random_source.h"

#include <cmath>
#include <random>
#include <utility>

namespace zc {
namespace {

class ThreadRandomSource final : public RandomSource {
 public:
  ThreadRandomSource() : engine_(seeded_engine()) {}

  double uniform(double a, double b) override {
    if (b < a) {
      std::swap(a, b);
    }
    if (!(a < b)) {
      return a;  // equal bounds, or a NaN bound
    }
    // canonical is in [0, 1); scaling by the next float above 1 reaches b itself.
    double u = std::fmin(std::generate_canonical<double, 53>(engine_) * kAboveOne, 1.0);
    // Weighing the bounds cannot overflow where b - a would.
    double v = a * (1 - u) + b * u;
    return std::isfinite(v) ? std::fmin(std::fmax(v, a), b) : v;
  }

  std::int32_t integer(std::int32_t a, std::int32_t b) override {
    if (b < a) {
      std::swap(a, b);
    }
    return std::uniform_int_distribution<std::int32_t>(a, b)(engine_);
  }

  std::size_t index_below(std::size_t n) override {
    if (n == 0) {
      return 0;
    }
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine_);
  }

 private:
  static inline const double kAboveOne = std::nextafter(1.0, 2.0);

  static std::mt19937_64 seeded_engine() {
    std::random_device device;
    std::seed_seq seq{device(), device(), device(), device()};
    return std::mt19937_64(seq);
  }

  std::mt19937_64 engine_;
};

}  // namespace

RandomSource& thread_random_source() {
  thread_local ThreadRandomSource source;
  return source;
}

}  // namespace zc
