#pragma once
// The answers of the batch jobs, kept for a page that lost its calls: the reply to a page's
// execute_ffmpeg goes with the web process that made the call, and the page that is loaded
// again asks here how the jobs it finds running ended.

#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/app_handle.h"
#include "base/json_read.h"
#include "base/result.h"

namespace zc {

// How many answers of ended jobs are kept, the newest; a page asks only for the jobs that ran
// when its predecessor went, at most the worker limit.
inline constexpr std::size_t kKeptJobAnswers = 64;

// A job with this id has begun; its answer follows with job_answered.
void job_begun(const std::string& job_id);
void job_answered(const std::string& job_id, const Result<json>& answer);

// Command body: the answer that execute_ffmpeg gave or will give the job, once the job has
// ended; null when no job of that id is known.
boost::asio::awaitable<Result<json>> ffmpeg_job_answer(AppHandle& app, std::string job_id);

}  // namespace zc
