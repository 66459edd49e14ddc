#include "engine/ffmpeg_runner.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_runtime.h"
#include "base/folder_call.h"
#include "base/log.h"
#include "base/log_text.h"
#include "base/program_end.h"
#include "base/utf8_text.h"
#include "engine/ffmpeg_batch.h"
#include "engine/ffmpeg_builder.h"
#include "engine/ffmpeg_progress.h"
#include "engine/hardware_encoders.h"
#include "engine/job_answers.h"
#include "engine/video_probe.h"
#include "local/file_commands.h"
#include "local/output_folders.h"
#include "platform/process.h"
#include "platform/staged_file.h"
#include "service/telemetry.h"
#include "service/telemetry_upload.h"

namespace zc {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "zephyr_cast::ffmpeg_runner";

struct EncoderFailures {
  std::mutex mutex;
  std::map<std::string, std::uint32_t, std::less<>> counts;
};

// The consecutive failed runs per hardware encoder (ENCODER_FAILURES), behind their lock.
EncoderFailures& encoder_failures() {
  static EncoderFailures failures;
  return failures;
}

// Reads the progress output to its end, a read error or its closing, and emits the job's
// progress when it has an id. A line that is not UTF-8 ends the reading of positions; what
// follows is still drained, so that the process never blocks on a full pipe.
asio::awaitable<void> follow_progress(asio::readable_pipe& out,
                                      const std::optional<std::string>& job_id, double total_us,
                                      AppHandle& app) {
  ProgressThrottle throttle(total_us, ProgressThrottle::Clock::now());
  auto handle = [&](std::string_view line) {
    if (!is_valid_utf8(line)) {
      return false;
    }
    if (job_id) {
      if (auto progress = throttle.on_line(line, ProgressThrottle::Clock::now())) {
        app.emit("FFMPEG_PROGRESS", json{{"jobId", *job_id}, {"progress", *progress}});
      }
    }
    return true;
  };
  LineSplitter lines(kMaxProgressLine);
  bool positions = true;
  std::array<char, 8192> buffer;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await out.async_read_some(asio::buffer(buffer),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    positions = positions && lines.feed(std::string_view(buffer.data(), n), handle);
    if (ec) {
      if (positions && ec == asio::error::eof && lines.rest()) {
        handle(*lines.rest());
      }
      co_return;
    }
  }
}

struct JobEnd {
  ErrorOutput errors;
  Result<int> code;
};

// Follows the progress and keeps the error output until both outputs end and the process has
// ended, then takes the process out of the registry and reaps it. Its parts must run on one
// strand.
asio::awaitable<JobEnd> follow_until_exit(platform::ChildProcess& child,
                                          const std::optional<std::string>& job_id, double total_us,
                                          AppHandle& app) {
  ErrorOutput errors;
  auto read_errors = [&]() -> asio::awaitable<void> {
    errors = co_await read_stderr_to_end(child.stderr_pipe());
  };
  auto read = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    co_await (follow_progress(child.stdout_pipe(), job_id, total_us, app) && read_errors());
  };
  // The process stays unreaped meanwhile, so its id cannot name another process.
  (void)co_await platform::outputs_until_exit(child, read());
  // Out of the registry while the ended process keeps its id: a stop can then not reach
  // another process that the id names once it is reaped.
  track_ffmpeg_pid(child.id(), false);
  auto code = co_await child.wait();
  co_return JobEnd{std::move(errors), std::move(code)};
}

// A job's staged output, and the job's scope, which ends after it. The job's steps on the folder
// hold it from threads of their own (folder_call), and each holder lets go of it there too: the
// last one removes the staged file unless it was placed and closes it, which may wait on the
// folder (a close on a network or FUSE file system flushes).
struct JobOutput {
  std::optional<JobScope> scope;
  platform::StagedFile file;
};
using SharedOutput = std::shared_ptr<JobOutput>;

std::filesystem::path folder_of(const JobOutput& output) {
  return output.file.path().parent_path();
}

// A body for a folder call. Bodies are named before they are handed to a coroutine: GCC 12
// destroys a temporary of a co_await expression twice.
template <class T>
using FolderBody = std::function<Result<T>(FolderSteps&)>;

// A body that holds `output` only while it runs: once the call has answered, the job is its last
// holder, and lets go of it as it chooses.
template <class T, class Body>
FolderBody<T> on_output(SharedOutput output, Body body) {
  return [output = std::move(output), body = std::move(body)](FolderSteps& steps) mutable {
    SharedOutput held = std::move(output);
    return Result<T>(body(held->file, steps));
  };
}

FolderBody<Unit> letting_go(SharedOutput output) {
  return [output = std::move(output)](FolderSteps&) mutable -> Status {
    output.reset();
    return ok_status();
  };
}

// Lets go of `output` on a thread of its own, and waits for that within the folder's bound.
asio::awaitable<void> let_go(SharedOutput output) {
  std::filesystem::path folder = folder_of(*output);
  FolderBody<Unit> body = letting_go(std::move(output));
  (void)co_await folder_call<Unit>(std::move(folder), std::move(body));
}

// The same without waiting.
void let_go_later(SharedOutput output) {
  std::filesystem::path folder = folder_of(*output);
  start_folder_call<Unit>(std::move(folder), letting_go(std::move(output)),
                          [](const FolderAnswer<Unit>&) {});
}

// What the follower of a job's process shares with the job.
struct Reaping {
  std::mutex mutex;
  // Once the process has ended and been reaped.
  std::optional<JobEnd> end;
  // Told once `end` is set.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ended{runtime::io(), 1};
};

// Follows the process to its end and reaps it, on a strand of its own, however long after its
// job answered that is.
asio::awaitable<void> follow(std::shared_ptr<Reaping> reaping, platform::ChildProcess child,
                             std::optional<std::string> job_id, double total_us, AppHandle& app) {
  JobEnd end = co_await follow_until_exit(child, job_id, total_us, app);
  {
    std::lock_guard lock(reaping->mutex);
    reaping->end = std::move(end);
  }
  (void)reaping->ended.try_send(boost::system::error_code());
}

// The end of the job's process, which `follow` awaits; none when batch `token` was stopped and
// the process has not ended kStoppedProcessBound after that. Must run on one strand.
asio::awaitable<std::optional<JobEnd>> end_unless_held(std::shared_ptr<Reaping> reaping,
                                                       std::uint64_t token) {
  asio::steady_timer bound(co_await asio::this_coro::executor);
  auto held = [&]() -> asio::awaitable<void> {
    co_await batch_stopped(token);
    bound.expires_after(kStoppedProcessBound);
    co_await bound.async_wait(asio::use_awaitable);
  };
  using namespace asio::experimental::awaitable_operators;
  (void)co_await (reaping->ended.async_receive(asio::use_awaitable) || held());
  std::lock_guard lock(reaping->mutex);
  co_return std::move(reaping->end);
}

// The displayed size of the clip joined to the source, from ffprobe, which is registered as
// the job's process meanwhile, so that a stop ends it too.
asio::awaitable<Result<PictureSize>> joined_clip_size(const std::string& path,
                                                      std::uint64_t token) {
  ProbeResult probe =
      co_await run_ffprobe(path, path, kMaxProbeOutput, batch_process_tracker(token));
  if (probe.corrupted) {
    co_return error_text("Failed to read the joined clip: " + probe.error_message);
  }
  auto streams = read_streams(probe.streams.value_or(json::array()));
  if (!streams) {
    co_return error_text("Failed to read the joined clip: " + streams.error());
  }
  auto size = displayed_picture_size(*streams);
  if (!size) {
    co_return error_text("Failed to read the joined clip: " + size.error());
  }
  co_return *size;
}

// The encoder of the first output stream as ffmpeg's stream mapping names it, e.g.
// "format:default (graph 0) -> Stream #0:0 (libvpx-vp9)" or "Stream #0:0 -> #0:0 (h264
// (native) -> h264 (libx264))"; `fallback` when the error output holds no such line.
std::string encoder_that_ran(std::string_view errors, std::string_view fallback) {
  auto mapping = errors.find("Stream mapping:\n");
  if (mapping == std::string_view::npos) {
    return std::string(fallback);
  }
  std::string_view rest = errors.substr(mapping + 16);
  while (rest.starts_with("  ")) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (line.find("-> Stream #0:0 (") == std::string_view::npos &&
        line.find("-> #0:0 (") == std::string_view::npos) {
      continue;
    }
    auto open = line.rfind('(');
    auto close = line.find(')', open);
    if (close != std::string_view::npos && close > open + 1) {
      return std::string(line.substr(open + 1, close - open - 1));
    }
  }
  return std::string(fallback);
}

// The answer of a job that never started, its batch stopped or the program ending, or whose
// stopped process had not ended within its bound.
FFmpegResult not_started(std::string encoder) {
  return FFmpegResult{.code = -1,
                      .stdout_text = "",
                      .stderr_text = "",
                      .encoder = std::move(encoder),
                      .stopped = true,
                      .unwritten = std::nullopt};
}

void log_job_failure(std::string_view mode, std::string_view encoder, bool retry,
                     const std::string& text) {
  LOG_ERROR("{}", text);
  record_failure(mode, encoder, text, retry);
}

Result<FFmpegResult> job_error(std::string_view mode, std::string_view encoder, bool retry,
                               std::string text) {
  log_job_failure(mode, encoder, retry, text);
  return error_text(std::move(text));
}

// Why a render that exited 0 did not write its whole output, and whether the disk failed (no
// space, a write, close or sync error, a file gone) or the file is only empty, written nothing
// into.
struct NotWhole {
  std::string reason;
  bool by_disk = true;
};

bool is_empty_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::regular &&
         std::filesystem::file_size(path, ec) == 0 && !ec;
}

// None when ffmpeg reported no failure to write the end of its output or to close it, and the
// file is there, not empty, reads back and is on the disk.
std::optional<NotWhole> not_written_whole(std::string_view errors,
                                          const platform::StagedFile& output) {
  if (auto reason = output_write_error(errors)) {
    return NotWhole{std::move(*reason)};
  }
  Status written = output.check_written();
  if (written) {
    return std::nullopt;
  }
  return NotWhole{written.error(), !is_empty_file(output.path())};
}

bool succeeded(const FFmpegResult& result) {
  return result.code == 0 && !result.unwritten;
}

// Runs one job of batch `token`: builds a fresh argument list, starts ffmpeg unless the batch
// was stopped, emits FFMPEG_PROGRESS while it runs (only with a job id) and answers when it
// has ended, or kStoppedProcessBound after a stop. `mode` is "preview" or "generate"; `retry`
// marks the CPU re-run. ffmpeg writes `output`, the request's output path; a render that exits
// 0 must have written it whole. A render whose output its file system refused, whatever its
// exit code, fails with "Failed to write the output: {}" and is not re-run.
asio::awaitable<Result<FFmpegResult>> run_ffmpeg_job(
    std::string mode, std::optional<std::string> job_id, std::string encoder, std::uint64_t token,
    const PrepareFFmpegRequest& request, const SharedOutput& output, AppHandle& app, bool retry) {
  std::optional<PictureSize> clip_size;
  if (needs_joined_clip_size(request)) {
    auto size =
        co_await joined_clip_size(*request.options.video_concat_options.concat_video_path, token);
    if (BATCH_TOKEN.load() != token) {
      co_return not_started(encoder);
    }
    if (!size) {
      record_failure(mode, encoder, size.error(), retry);
      co_return std::move(size).take_error();
    }
    clip_size = *size;
  }
  auto built = build_ffmpeg_args(request, encoder, clip_size);
  if (!built) {
    record_failure(mode, encoder, built.error(), retry);
    co_return std::move(built).take_error();
  }
  std::vector<std::string> args = {"-progress", "pipe:1", "-nostats"};
  args.insert(args.end(), built->args.begin(), built->args.end());
  LOG_INFO("FFmpeg arguments: {}", quoted_list_text(args));

  if (BATCH_TOKEN.load() != token) {
    co_return not_started(encoder);
  }
  auto child = platform::spawn_process("ffmpeg", args, platform::OnDrop::kill_tree);
  if (!child) {
    co_return job_error(mode, encoder, retry, "Failed to execute FFmpeg: " + child.error());
  }
  track_ffmpeg_pid(child->id(), true);
  // A stop between the check above and the registration has not seen this process.
  if (BATCH_TOKEN.load() != token) {
    kill_process_tree(child->id());
  }

  auto reaping = std::make_shared<Reaping>();
  // Dropping the child once followed kills what is left of it.
  asio::co_spawn(
      asio::make_strand(runtime::io()),
      follow(reaping, std::move(*child), job_id, built->output_duration * 1'000'000, app),
      asio::detached);
  std::optional<JobEnd> end = co_await runtime::on_own_strand(end_unless_held(reaping, token));
  if (!end) {
    // The staged output goes at once, not after the reaping: while the program holds its
    // descriptor, each process it starts inherits that and waits on the folder as it closes it.
    // The removal may wait on the folder as long as the stopped process does, so the program's
    // end does not wait for it.
    output->scope.reset();
    LOG_INFO("FFmpeg stopped by the user; its process is reaped once its file system lets it go");
    co_return not_started(encoder);
  }
  JobEnd& ended = *end;
  if (!ended.code) {
    co_return job_error(mode, encoder, retry, "Failed to execute FFmpeg: " + ended.code.error());
  }

  const int code = *ended.code;
  bool stale = BATCH_TOKEN.load() != token;
  std::optional<NotWhole> not_whole;
  if (code == 0) {
    // ffmpeg exits 0 also when it could not write the end of its output.
    std::string errors = ended.errors.log_text();
    std::filesystem::path folder = folder_of(*output);
    auto check = on_output<std::optional<NotWhole>>(
        output, [errors](const platform::StagedFile& file, FolderSteps&) {
          return not_written_whole(errors, file);
        });
    auto checked = co_await folder_call<std::optional<NotWhole>>(folder, std::move(check));
    if (!checked) {
      co_return job_error(mode, encoder, retry, checked.error());
    }
    not_whole = std::move(*checked);
    if (not_whole) {
      LOG_ERROR("FFmpeg stderr: {}", errors);
      std::string text = "Failed to write the output: " + not_whole->reason;
      // Only a hardware encoder's empty output is re-run, on the CPU encoder.
      if (not_whole->by_disk || encoder == kCpuEncoder) {
        co_return job_error(mode, encoder, retry, std::move(text));
      }
      log_job_failure(mode, encoder, retry, text);
    } else {
      LOG_INFO("FFmpeg finished with {}", encoder_that_ran(errors, encoder));
    }
  } else if (!stale) {
    std::string errors = ended.errors.log_text();
    LOG_ERROR("FFmpeg failed with exit code {} ({})", code, encoder);
    LOG_ERROR("FFmpeg stderr: {}", errors);
    // The folder refused the output, not the encoder: another encoder would fail alike.
    if (auto reason = output_refusal(errors, file_arg(request.output_path))) {
      co_return job_error(mode, encoder, retry, "Failed to write the output: " + *reason);
    }
  } else {
    LOG_INFO("FFmpeg stopped by the user");
  }
  FFmpegResult result{
      .code = code,
      .stdout_text = "",
      .stderr_text = ended.errors.tail_text(kStderrTailBytes),
      .encoder = encoder,
      .stopped = code != 0 && stale,
      .unwritten = not_whole ? std::optional(std::move(not_whole->reason)) : std::nullopt};
  if (result.code != 0 && !result.stopped) {
    record_failure(mode, encoder, result.stderr_text, retry);
  }
  co_return result;
}

}  // namespace

json ffmpeg_result_json(const FFmpegResult& result) {
  return json{{"code", result.code},
              {"stdout", result.stdout_text},
              {"stderr", result.stderr_text},
              {"encoder", result.encoder},
              {"stopped", result.stopped}};
}

std::uint32_t encoder_failure_count(std::string_view name) {
  EncoderFailures& failures = encoder_failures();
  std::lock_guard lock(failures.mutex);
  auto found = failures.counts.find(name);
  return found == failures.counts.end() ? 0 : found->second;
}

void update_encoder_failures(std::string_view name, bool success) {
  EncoderFailures& failures = encoder_failures();
  std::lock_guard lock(failures.mutex);
  if (success) {
    if (auto found = failures.counts.find(name); found != failures.counts.end()) {
      failures.counts.erase(found);
    }
    return;
  }
  std::uint32_t& count = failures.counts[std::string(name)];
  count += 1;
  if (count == kEncoderFailureLimit) {
    LOG_WARN("Encoder {} failed {} times in a row; using the CPU encoder instead", name, count);
  }
}

asio::awaitable<std::string> select_encoder(std::string requested) {
  if (requested.empty() || requested == "cpu" || requested == kCpuEncoder) {
    co_return std::string(kCpuEncoder);
  }
  std::vector<std::string> usable = co_await usable_encoders().get_or_fill();
  auto allowed = [&](const std::string& name) {
    return (requested == "auto" || name == requested) &&
           encoder_failure_count(name) < kEncoderFailureLimit;
  };
  auto chosen = std::ranges::find_if(usable, allowed);
  co_return chosen == usable.end() ? std::string(kCpuEncoder) : *chosen;
}

void record_job_usage(const PrepareFFmpegRequest& request, std::string_view mode,
                      std::string_view encoder, bool success) {
  record_usage("video", mode, success);
  record_usage("encoder", encoder, success);
  if (request.is_preview) {
    return;
  }
  for (const auto& name : enabled_feature_names(request)) {
    record_usage("option", name, std::nullopt);
  }
}

namespace {

// Runs the job with the chosen encoder and, after a hardware encoder's failure that was not a
// stop, once more with the CPU encoder; keeps the failure counts and the usage counts.
asio::awaitable<Result<FFmpegResult>> render_with_fallback(AppHandle& app,
                                                           const PrepareFFmpegRequest& request,
                                                           const SharedOutput& output,
                                                           std::optional<std::string> job_id,
                                                           std::uint64_t token) {
  std::string encoder = co_await select_encoder(request.encoder.value_or(""));
  std::string mode = request.is_preview ? "preview" : "generate";
  auto first = co_await run_ffmpeg_job(mode, job_id, encoder, token, request, output, app, false);
  if (!first) {
    co_return first;
  }
  if (encoder != kCpuEncoder && !first->stopped) {
    update_encoder_failures(encoder, succeeded(*first));
  }
  if (first->stopped) {
    co_return first;
  }
  if (succeeded(*first) || encoder == kCpuEncoder) {
    record_job_usage(request, mode, encoder, succeeded(*first));
    co_return first;
  }
  record_usage("encoder", encoder, false);
  LOG_WARN("Encoder {} failed; retrying on the CPU encoder", encoder);
  auto second = co_await run_ffmpeg_job(mode, job_id, std::string(kCpuEncoder), token, request,
                                        output, app, true);
  if (second && !second->stopped) {
    record_job_usage(request, mode, kCpuEncoder, succeeded(*second));
  }
  co_return second;
}

asio::awaitable<Result<json>> execute_job(AppHandle& app, json request_data,
                                          std::optional<std::string> job_id,
                                          std::optional<std::uint64_t> batch_token) {
  // Fixed before any waiting, so that a stop while the job is prepared makes it stale; and
  // before the job's scope is asked for, so that a number made current by the stop at the
  // program's end is only ever read with the scope refused.
  std::uint64_t token = batch_token.value_or(BATCH_TOKEN.load());
  auto request = read_prepare_ffmpeg_request(request_data);
  if (!request) {
    co_return error_text("Failed to parse request: " + request.error());
  }
  // Every step on the output's folder runs on a thread of its own: one that waits the folder's
  // bound fails the job with the folder's error, and holds no other job.
  std::filesystem::path folder = std::filesystem::path(request->output_path).parent_path();
  // The staged name would keep ffmpeg from seeing that it writes over what it reads.
  FolderBody<std::optional<std::string>> find_input = [request = *request](FolderSteps&) {
    return Result<std::optional<std::string>>(input_named_by_output(request));
  };
  auto input = co_await folder_call<std::optional<std::string>>(folder, std::move(find_input));
  if (!input) {
    co_return std::move(input).take_error();
  }
  if (*input) {
    co_return error_text(fmt::format("The output {} is the same file as the input {}",
                                     request->output_path, **input));
  }
  if (Status installed = resolve_binary(app, "ffmpeg"); !installed) {
    co_return std::move(installed).take_error();
  }
  // Ends after the staged output below, so a counted job has placed or removed it.
  auto job = JobScope::enter();
  if (!job) {
    co_return ffmpeg_result_json(not_started(request->encoder.value_or("")));
  }
  // What jobs killed mid-way left in the output's folder goes, whatever output it was for; on
  // the record, a start removes what this job leaves there when the program's end cuts it off.
  // The job writes under a hidden name beside its output, which takes the output's place only
  // when the job succeeds: a file already there stays whole until then, and what an
  // unfinished job wrote is removed with the staged file.
  FolderBody<platform::StagedFile> create =
      [work_dir = app.data_dir(), folder,
       target = request->output_path](FolderSteps& steps) -> Result<platform::StagedFile> {
    record_output_folder(work_dir, folder);
    steps.step();
    (void)platform::remove_abandoned_staged_files_in(folder);
    steps.step();
    auto created = platform::StagedFile::create(target);
    if (!created) {
      return error_text("Failed to create the output file: " + created.error());
    }
    return created;
  };
  auto staged = co_await folder_call<platform::StagedFile>(folder, std::move(create));
  if (!staged) {
    co_return std::move(staged).take_error();
  }
  auto output = std::make_shared<JobOutput>(std::move(job), std::move(*staged));
  std::string output_path = std::exchange(request->output_path, output->file.path().string());
  auto result = co_await render_with_fallback(app, *request, output, std::move(job_id), token);
  if (result && result->code == 0) {
    // The job found it whole and on the disk. A preview renews its file; a variant never
    // takes the place of another.
    auto place = on_output<Unit>(
        output,
        [output_path, preview = request->is_preview](platform::StagedFile& file,
                                                     FolderSteps&) -> Status {
          int error = preview ? file.replace_target() : file.place_as_new_target();
          if (error != 0) {
            return error_text(fmt::format("Failed to place the output {}: {}", output_path,
                                          platform::os_error_text(error)));
          }
          return ok_status();
        });
    Status placed = co_await folder_call<Unit>(folder, std::move(place));
    if (!placed) {
      result = std::move(placed).take_error();
    }
  }
  // A stopped job answers at once; its staged output goes after, and the program's end waits
  // for that as long as the job's scope goes with it.
  if (result && result->stopped) {
    let_go_later(std::move(output));
  } else {
    co_await let_go(std::move(output));
  }
  if (!result) {
    co_return std::move(result).take_error();
  }
  co_return ffmpeg_result_json(*result);
}

}  // namespace

asio::awaitable<Result<json>> execute_ffmpeg(AppHandle& app, json request_data,
                                             std::optional<std::string> job_id,
                                             std::optional<std::uint64_t> batch_token) {
  if (!job_id) {
    co_return co_await execute_job(app, std::move(request_data), std::nullopt, batch_token);
  }
  job_begun(*job_id);
  Result<json> answer = co_await execute_job(app, std::move(request_data), job_id, batch_token);
  job_answered(*job_id, answer);
  co_return answer;
}

}  // namespace zc
