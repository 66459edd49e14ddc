#include "engine/job_answers.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "support/fake_app_handle.h"
#include "support/run_on_runtime.h"

namespace zc {
namespace {

// The most jobs that the page runs at once: all of them may end while it is loaded again.
constexpr std::size_t kPageWorkerLimit = 8;

// The answers of all the jobs that ended while the page was gone stay, whichever ended first;
// answers beyond the kept number let the oldest go.
TEST(job_answers, every_answer_of_the_jobs_that_ended_meanwhile_is_kept) {
  test::FakeAppHandle app;
  auto id = [](std::size_t job) { return fmt::format("kept-job-{}", job); };
  auto answer_of = [&](std::size_t job) {
    return test::run_on_runtime(ffmpeg_job_answer(app, id(job)));
  };
  for (std::size_t job = 0; job < kPageWorkerLimit; ++job) {
    job_begun(id(job));
  }
  for (std::size_t job = 0; job < kPageWorkerLimit; ++job) {
    job_answered(id(job), job % 2 == 0 ? Result<json>(json{{"code", job}})
                                       : Result<json>(error_text(fmt::format("failed {}", job))));
  }
  for (std::size_t job = 0; job < kPageWorkerLimit; ++job) {
    SCOPED_TRACE(job);
    Result<json> kept = answer_of(job);
    if (job % 2 == 0) {
      ASSERT_TRUE(kept.ok()) << kept.error();
      EXPECT_EQ(*kept, (json{{"code", job}}));
    } else {
      ASSERT_FALSE(kept.ok());
      EXPECT_EQ(kept.error(), fmt::format("failed {}", job));
    }
  }
  const std::size_t last = kPageWorkerLimit + kKeptJobAnswers;
  for (std::size_t job = kPageWorkerLimit; job < last; ++job) {
    job_begun(id(job));
    job_answered(id(job), json{{"code", job}});
  }
  for (std::size_t job : {std::size_t{0}, kPageWorkerLimit - 1, last - 1}) {
    SCOPED_TRACE(job);
    Result<json> kept = answer_of(job);
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(*kept, (job == last - 1 ? json{{"code", job}} : json(nullptr)));
  }
}

}  // namespace
}  // namespace zc
