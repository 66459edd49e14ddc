#pragma once
// download_file: streams one URL into a file and reports progress to the page.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/app_handle.h"
#include "base/json_read.h"
#include "base/result.h"

namespace zc {

inline constexpr std::string_view kDownloadProgressEvent = "DOWNLOAD_PROGRESS";
inline constexpr std::string_view kDownloadFinishedEvent = "DOWNLOAD_FINISHED";

struct DownloadProgress {
  std::uint64_t filesize = 0;    // the declared body length; 0 when none was declared
  std::uint64_t transfered = 0;  // bytes written so far
  double transfer_rate = 0;      // average bytes per second since the body began
  double percentage = 0;         // whole percent of filesize written; 0 while filesize is 0
};

// {"filesize", "transfered", "transfer_rate", "percentage"} in this order.
nlohmann::ordered_json download_progress_json(const DownloadProgress& progress);

void emit_download_progress(const DownloadProgress& progress, AppHandle& app);
void emit_download_finished(const DownloadProgress& progress, AppHandle& app);

// The largest body a download takes: far above any helper archive or update package.
inline constexpr std::uint64_t kMaxDownloadBytes = std::uint64_t{512} << 20;

struct DownloadLimits {
  // A body that declares more is refused at its head; one that reaches more is stopped.
  std::uint64_t max_bytes = kMaxDownloadBytes;
  // A download may take as long as it needs while bytes arrive; one that has received nothing
  // for this long fails.
  std::chrono::seconds stall{30};
};

// The whole download on the calling thread. The body goes to a staged file beside `path`
// that is renamed over `path` once complete, so a link at `path` is replaced, never written
// through. On failure the error is logged and only the staged file is removed: whatever stood
// at `path` stays as it was. Once the program is ending no download starts, and a running one
// fails as cancelled.
Status download_to_file(AppHandle& app, const std::string& url, const std::string& path,
                        const DownloadLimits& limits = {});

// Command body: runs the download on a thread of its own and answers null.
boost::asio::awaitable<Result<json>> download_file(AppHandle& app, std::string url,
                                                   std::string path);

}  // namespace zc
