#include "engine/job_answers.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "support/fake_app_handle.h"
#include "support/run_on_runtime.h"

namespace zc {
namespace {

// The answers of as many jobs as are kept all stay, whichever ended first; one more ended job
// lets the oldest go.
TEST(job_answers, every_answer_of_the_jobs_that_ended_meanwhile_is_kept) {
  test::FakeAppHandle app;
  auto id = [](std::size_t job) { return fmt::format("kept-job-{}", job); };
  auto answer_of = [&](std::size_t job) {
    return test::run_on_runtime(ffmpeg_job_answer(app, id(job)));
  };
  for (std::size_t job = 0; job < kKeptJobAnswers; ++job) {
    job_begun(id(job));
  }
  for (std::size_t job = 0; job < kKeptJobAnswers; ++job) {
    job_answered(id(job), job % 2 == 0 ? Result<json>(json{{"code", job}})
                                       : Result<json>(error_text(fmt::format("failed {}", job))));
  }
  for (std::size_t job = 0; job < kKeptJobAnswers; ++job) {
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
  job_begun(id(kKeptJobAnswers));
  job_answered(id(kKeptJobAnswers), json{{"code", 0}});
  Result<json> oldest = answer_of(0);
  ASSERT_TRUE(oldest.ok());
  EXPECT_EQ(*oldest, json(nullptr));
  EXPECT_EQ(*answer_of(2), (json{{"code", 2}}));
}

}  // namespace
}  // namespace zc
