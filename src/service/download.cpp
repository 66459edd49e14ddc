/*
 * Downloads a URL to a file and tells the application how far it has come. download_file is the
 * awaitable entry: it runs the blocking download_to_file on a thread of its own. There the fetch
 * writes to a staged file, while two callbacks keep one DownloadProgress current and send it out
 * as events. Only a complete body is synced and renamed to the requested path, after which the
 * finished event goes out; a failure at any earlier step becomes one message that is both logged
 * and returned.
 */
#include "service/download.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/log.h"
#include "base/own_thread.h"
#include "base/window_thread.h"
#include "platform/process.h"
#include "service/file_fetch.h"

namespace zc {
namespace {

using platform::os_error_text;

constexpr std::string_view kLogTarget = "zephyr_cast";
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:91.0) Gecko/20100101 Firefox/91.0";
// The least time between two progress events, so that a fast transfer does not send one for each
// piece written.
constexpr auto kEmitGap = std::chrono::milliseconds(100);

void update_progress(DownloadProgress& progress, std::uint64_t written,
                     std::chrono::steady_clock::time_point start) {
  progress.transfered = written;
  // A size of 0 means that the server gave none: the percentage then keeps its earlier value. The
  // cap holds it at 100 when more arrives than was announced. The division is of integers, so 1999
  // of 3000 bytes gives 66, not 66.6.
  if (progress.filesize != 0) {
    std::uint64_t done = std::min(progress.transfered, progress.filesize);
    progress.percentage = static_cast<double>(done * 100 / progress.filesize);
  }
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  // The rate is the average since the response head, not the current speed; no elapsed time would
  // mean a division by zero.
  if (elapsed.count() > 0) {
    progress.transfer_rate = static_cast<double>(progress.transfered) / elapsed.count();
  }
}

}  // namespace

nlohmann::ordered_json download_progress_json(const DownloadProgress& progress) {
  nlohmann::ordered_json out;
  out["filesize"] = progress.filesize;
  out["transfered"] = progress.transfered;
  out["transfer_rate"] = progress.transfer_rate;
  out["percentage"] = progress.percentage;
  return out;
}

void emit_download_progress(const DownloadProgress& progress, AppHandle& app) {
  app.emit(kDownloadProgressEvent, json(download_progress_json(progress)));
}

void emit_download_finished(const DownloadProgress& progress, AppHandle& app) {
  app.emit(kDownloadFinishedEvent, json(download_progress_json(progress)));
}

Status download_to_file(AppHandle& app, const std::string& url, const std::string& path,
                        const DownloadLimits& limits) {
  expect_off_window_thread("download_to_file");
  using Clock = std::chrono::steady_clock;
  DownloadProgress progress;
  Clock::time_point start;
  Clock::time_point last_emit;

  FileFetchRequest request{
      {url,
       {{"User-Agent", std::string(kUserAgent)}, {"Accept", "application/octet-stream"}},
       std::nullopt,
       limits.stall},
      path,
      limits.max_bytes,
      [&](const HttpHead& head) {
        // Both clocks start with the head, so waiting for the server does not lower the rate, and
        // a body that arrives within the first 100 ms sends no progress event, only the finished
        // one.
        progress.filesize = head.content_length.value_or(0);
        start = Clock::now();
        last_emit = Clock::now();
      },
      [&](std::uint64_t written) {
        // Updated even when no event is due, since the finished event reports these same numbers.
        update_progress(progress, written, start);
        if (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_emit) >=
            kEmitGap) {
          emit_download_progress(progress, app);
          last_emit = Clock::now();
        }
      }};
  FileFetch fetched = fetch_to_staged_file(request);

  // Stays empty only while every step has succeeded; each later step checks it first.
  std::optional<std::string> failure;
  switch (fetched.stage) {
    case BodyStage::request_failed:
      failure = fmt::format("Failed to request {}: {}", url, fetched.error);
      break;
    case BodyStage::refused_status:
      failure = fmt::format("Server returned {} for {}", fetched.error, url);
      break;
    case BodyStage::too_large:
    case BodyStage::body_failed:
      failure = fmt::format("Failed to download {}: {}", url, fetched.error);
      break;
    case BodyStage::stopped:  // the staged file failed
      failure = fetched.failed_step == StagedFileStep::create
                    ? fmt::format("Failed to create {}: {}", path, fetched.error)
                    : fmt::format("Failed to write {}: {}", path, fetched.error);
      break;
    case BodyStage::short_body:
      failure = fmt::format("Incomplete download of {}: {} of {} bytes", url, fetched.written,
                            fetched.head.content_length.value_or(0));
      break;
    case BodyStage::done:
      break;
  }
  if (!failure) {
    // The sync has to come first: replace_target closes the descriptor, and the data should be on
    // the disk before the target's name leads to it.
    if (int error = fetched.file->sync(); error != 0) {
      failure = fmt::format("Failed to write {}: {}", path, os_error_text(error));
    } else if (int error = fetched.file->replace_target(); error != 0) {
      failure = fmt::format("Failed to create {}: {}", path, os_error_text(error));
    }
  }
  if (!failure) {
    emit_download_finished(progress, app);
    return ok_status();
  }
  // Dropping the staged file removes it; whatever stood at `path` stays.
  fetched.file.reset();
  // Logged before the return, which moves the text out of `failure`.
  LOG_ERROR("Download of {} failed: {}", url, *failure);
  return error_text(std::move(*failure));
}

boost::asio::awaitable<Result<json>> download_file(AppHandle& app, std::string url,
                                                   std::string path) {
  // The frame, and with it the arguments, outlives the awaited thread.
  Status done = co_await run_on_own_thread([&] { return download_to_file(app, url, path); });
  if (!done) {
    co_return std::move(done).take_error();
  }
  // Success has no value to report, so the caller gets a JSON null.
  co_return json(nullptr);
}

}  // namespace zc
