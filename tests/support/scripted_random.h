#pragma once
// A random source that answers each draw with the next scripted value and records the draws,
// so that a test can fix the values and check their order and ranges. A draw beyond the script
// throws, which ends the code under test at once.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/number_text.h"
#include "engine/random_source.h"

namespace zc::test {

class ScriptedRandom final : public RandomSource {
 public:
  struct Exhausted : std::logic_error {
    using std::logic_error::logic_error;
  };

  explicit ScriptedRandom(std::vector<double> answers) : answers_(std::move(answers)) {}

  // Each draw as "uniform a b", "integer a b" or "index n".
  const std::vector<std::string>& calls() const { return calls_; }
  // Whether every scripted answer was used.
  bool used_all() const { return next_ == answers_.size(); }

  double uniform(double a, double b) override {
    calls_.push_back("uniform " + shortest_float_text(a) + " " + shortest_float_text(b));
    double v = next();
    EXPECT_TRUE(std::isnan(v) || (v >= std::fmin(a, b) && v <= std::fmax(a, b)))
        << "scripted " << v << " outside [" << a << ", " << b << "]";
    return v;
  }

  std::int32_t integer(std::int32_t a, std::int32_t b) override {
    calls_.push_back("integer " + std::to_string(a) + " " + std::to_string(b));
    auto v = static_cast<std::int32_t>(next());
    EXPECT_TRUE(v >= std::min(a, b) && v <= std::max(a, b))
        << "scripted " << v << " outside [" << a << ", " << b << "]";
    return v;
  }

  std::size_t index_below(std::size_t n) override {
    calls_.push_back("index " + std::to_string(n));
    auto v = static_cast<std::size_t>(next());
    EXPECT_LT(v, n);
    return v;
  }

 private:
  double next() {
    if (next_ == answers_.size()) {
      throw Exhausted("more draws than scripted answers: " + calls_.back());
    }
    return answers_[next_++];
  }

  std::vector<double> answers_;
  std::size_t next_ = 0;
  std::vector<std::string> calls_;
};

}  // namespace zc::test
