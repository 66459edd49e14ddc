/*
 * Fetches a URL into a file and reports progress to the page through app events. download_file
 * runs download_to_file on a thread of its own, where http_get feeds two callbacks: one checks the
 * head and opens the target, the other writes and counts each chunk. They share `progress`, `file`
 * and `opened` with the code after them, which judges the outcome in one place. Success emits the
 * finished event; failure closes the file, removes it if this call opened it, and returns the
 * error text.
 */
#include "download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "http_get.h"
#include "http_status.h"
#include "log.h"
#include "own_thread.h"
#include "platform/fd_write.h"
#include "platform/process.h"

namespace zc {
namespace {

using platform::os_error_text;

constexpr std::string_view kLogTarget = "zephyr_cast";
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:91.0) Gecko/20100101 Firefox/91.0";
// The least time between two progress events, so that many small chunks do not flood the page.
constexpr auto kEmitGap = std::chrono::milliseconds(100);

// The target file, open for writing while the body arrives.
class TargetFile {
 public:
  ~TargetFile() { close(); }

  bool open(const std::string& path) {
    // O_TRUNC empties an existing file at once, so this must not run before the reply's status is
    // known to be a success. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd_ >= 0;
  }
  bool is_open() const { return fd_ >= 0; }

  // 0 on success, else the errno of the failure.
  int write_all(std::string_view data) { return platform::write_all(fd_, data); }

  // Gives 0 or an errno, as write_all does. A repeated call finds -1 and gives 0, so the
  // destructor may follow an explicit close.
  int close() {
    if (fd_ < 0) {
      return 0;
    }
    int result = ::close(fd_) == 0 ? 0 : errno;
    // Forgotten even when ::close failed: a second try could close a descriptor that another
    // thread has been given under the same number.
    fd_ = -1;
    return result;
  }

 private:
  int fd_ = -1;
};

void update_progress(DownloadProgress& progress, std::size_t chunk,
                     std::chrono::steady_clock::time_point start) {
  progress.transfered += chunk;
  // A filesize of 0 stands for an unknown length and leaves the percentage at 0. The division is
  // in whole numbers: 1 of 3 bytes gives 100 / 3 = 33. The minimum keeps the value at 100 when
  // more arrives than was announced.
  if (progress.filesize != 0) {
    std::uint64_t done = std::min(progress.transfered, progress.filesize);
    progress.percentage = static_cast<double>(done * 100 / progress.filesize);
  }
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() > 0) {
    // The average since the head arrived, in bytes per second, not the speed of the latest chunk.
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

Status download_to_file(AppHandle& app, const std::string& url, const std::string& path) {
  using Clock = std::chrono::steady_clock;
  DownloadProgress progress;
  TargetFile file;
  bool opened = false;
  Clock::time_point start;
  Clock::time_point last_emit;

  HttpReplySink sink{
      [&](const HttpHead& head) -> Status {
        // Refused before the file is opened, so an error page neither empties nor replaces what
        // stands at `path`.
        if (!is_success_status(head.status)) {
          return error_text(
              fmt::format("Server returned {} for {}", http_status_text(head.status), url));
        }
        progress.filesize = head.content_length.value_or(0);
        if (!file.open(path)) {
          return error_text(fmt::format("Failed to create {}: {}", path, os_error_text(errno)));
        }
        opened = true;
        progress.transfered = 0;
        progress.transfer_rate = 0;
        progress.percentage = 0;
        start = Clock::now();
        last_emit = Clock::now();
        return ok_status();
      },
      [&](std::string_view chunk) -> Status {
        if (int error = file.write_all(chunk); error != 0) {
          return error_text(fmt::format("Failed to write {}: {}", path, os_error_text(error)));
        }
        update_progress(progress, chunk.size(), start);
        if (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_emit) >=
            kEmitGap) {
          emit_download_progress(progress, app);
          last_emit = Clock::now();
        }
        return ok_status();
      }};

  HttpGetRequest request{
      url,
      {{"User-Agent", std::string(kUserAgent)}, {"Accept", "application/octet-stream"}},
      std::nullopt};
  HttpGetOutcome outcome = http_get(request, sink);

  std::optional<std::string> failure;
  switch (outcome.stage) {
    case HttpGetStage::request_failed:
      failure = fmt::format("Failed to request {}: {}", url, outcome.error);
      break;
    case HttpGetStage::body_failed:
      failure = fmt::format("Failed to download {}: {}", url, outcome.error);
      break;
    case HttpGetStage::stopped:
      // Taken without a prefix, since the texts made by the two callbacks already name the URL or
      // the path.
      failure = std::move(outcome.error);
      break;
    case HttpGetStage::done:
      // With an announced length the count must match exactly: 900 of 1000 bytes fails even though
      // the request ended normally. Only then is the file closed, and that result counts too,
      // because a delayed write error may first show there.
      if (progress.filesize != 0 && progress.transfered != progress.filesize) {
        failure = fmt::format("Incomplete download of {}: {} of {} bytes", url, progress.transfered,
                              progress.filesize);
      } else if (int error = file.close(); error != 0) {
        failure = fmt::format("Failed to write {}: {}", path, os_error_text(error));
      }
      break;
  }
  if (!failure) {
    // The last chunks may have fallen within kEmitGap, so this event is what carries the final
    // numbers.
    emit_download_finished(progress, app);
    return ok_status();
  }
  file.close();
  LOG_ERROR("Download of {} failed: {}", url, *failure);
  // When the status was refused or the open failed, whatever stands at `path` is left alone. A
  // failed removal does not replace the download's own error.
  if (opened) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  return error_text(std::move(*failure));
}

boost::asio::awaitable<Result<json>> download_file(AppHandle& app, std::string url,
                                                   std::string path) {
  // The frame, and with it the arguments, outlives the awaited thread.
  Status done = co_await run_on_own_thread([&] { return download_to_file(app, url, path); });
  if (!done) {
    co_return std::move(done).take_error();
  }
  co_return json(nullptr);
}

}  // namespace zc
