/*
 * Keeps the outcomes of batch jobs in one table shared by the process and guarded by one mutex.
 * job_begun opens an entry without an answer, job_answered fills it and drops the oldest ones, and
 * ffmpeg_job_answer polls until the entry is filled. job_begun has to come before the question, or
 * the job counts as unknown.
 */
#include "engine/job_answers.h"

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zc {
namespace {

namespace asio = boost::asio;

// How often a waiting page's question looks again.
constexpr std::chrono::milliseconds kLookAgain{200};

struct JobAnswers {
  std::mutex mutex;
  // Running jobs have no answer yet.
  std::map<std::string, std::optional<Result<json>>, std::less<>> answers;
  // Ids of the ended jobs, oldest first.
  std::deque<std::string> ended;
};

JobAnswers& job_answers() {
  static JobAnswers answers;
  return answers;
}

// nullopt while the job runs; a null answer when it is unknown.
std::optional<Result<json>> answer_now(const std::string& job_id) {
  JobAnswers& answers = job_answers();
  std::lock_guard lock(answers.mutex);
  auto found = answers.answers.find(job_id);
  if (found == answers.answers.end()) {
    // An engaged optional holding JSON null, so the polling loop ends at once for an unknown id.
    return Result<json>(json(nullptr));
  }
  return found->second;
}

}  // namespace

void job_begun(const std::string& job_id) {
  JobAnswers& answers = job_answers();
  std::lock_guard lock(answers.mutex);
  // Replaces an earlier answer under the same id, so a question waits for the new run.
  answers.answers.insert_or_assign(job_id, std::nullopt);
}

void job_answered(const std::string& job_id, const Result<json>& answer) {
  JobAnswers& answers = job_answers();
  std::lock_guard lock(answers.mutex);
  answers.answers.insert_or_assign(job_id, answer);
  answers.ended.push_back(job_id);
  while (answers.ended.size() > kKeptJobAnswers) {
    auto oldest = answers.answers.find(answers.ended.front());
    // An id begun again has no answer yet; its running entry stays and just the old place in the
    // queue goes.
    if (oldest != answers.answers.end() && oldest->second) {
      answers.answers.erase(oldest);
    }
    answers.ended.pop_front();
  }
}

asio::awaitable<Result<json>> ffmpeg_job_answer(AppHandle&, std::string job_id) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (auto answer = answer_now(job_id)) {
      co_return std::move(*answer);
    }
    timer.expires_after(kLookAgain);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace zc
