#pragma once
// Usage and failure statistics: the classification of failures and the store kept in
// "{TAURI_APP_WORK_DIR}/data/telemetry.json".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.h"
#include "base/result.h"

namespace zc {

struct UsageRow {
  std::string date;
  std::string category;
  std::string feature;
  std::int64_t count = 0;
  std::int64_t success_count = 0;
  std::int64_t fail_count = 0;
  bool operator==(const UsageRow&) const = default;
};

struct FailureRow {
  std::string date;
  std::string script;
  std::string error_kind;
  std::string fingerprint;
  std::string sample;
  std::int64_t count = 0;
  std::int64_t retry_count = 0;
  bool operator==(const FailureRow&) const = default;
};

struct Pending {
  std::vector<UsageRow> usage;
  std::vector<FailureRow> failures;
};

inline constexpr std::size_t kMaxStoredRows = 2000;
inline constexpr std::size_t kUploadBatchRows = 200;
inline constexpr std::chrono::seconds kPruneAge{5'184'000};

// The file's compact form, and its reading rules (a repeated key, a byte-order mark, a count
// that is not a 64-bit integer make it unreadable).
std::string pending_to_text(const Pending& pending);
Result<Pending> parse_pending(std::string_view text);

// "{TAURI_APP_WORK_DIR}/data/telemetry.json"; nothing when the variable is unset.
std::optional<std::filesystem::path> telemetry_path();

// The local calendar date of `time` as "%Y-%m-%d".
std::string date_string(std::chrono::system_clock::time_point time);
std::string today_string();

// Failure classification.
struct ClassifiedFailure {
  std::string error_kind;  // "device", "material", "crash" or "other"
  std::string fingerprint;
  std::string sample;
};
ClassifiedFailure classify_failure(std::string_view encoder, std::string_view error_text);
std::string scrub_sensitive(std::string_view text);
std::string sanitize_fingerprint_chars(std::string_view text);

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The statistics behind one lock. The file is read by the first operation and rewritten by
// every operation; with no path the store lives in memory only.
class StatsStore {
 public:
  using PathSource = std::function<std::optional<std::filesystem::path>()>;
  StatsStore(PathSource path, Clock now);

  void count_usage(std::string_view category, std::string_view feature,
                   std::optional<bool> outcome);
  void count_failure(std::string_view script, const ClassifiedFailure& failure, bool retry);
  std::vector<UsageRow> take_usage_batch();
  std::vector<FailureRow> take_failure_batch();
  // Takes the counters of the first n rows of an uploaded batch away from the store.
  void ack_usage_rows(const std::vector<UsageRow>& batch, std::size_t n);
  void ack_failure_rows(const std::vector<FailureRow>& batch, std::size_t n);
  // Removes rows dated before the local date 60 days ago.
  void prune_pending();
  void clear_pending();

 private:
  Pending& load();
  void save();

  PathSource path_;
  Clock now_;
  std::mutex mutex_;
  std::optional<Pending> pending_;
};

// The process's statistics store: the rows waiting for upload, kept at telemetry_path(), dated
// by the system clock.
StatsStore& pending_stats();

// The rows as the service takes them: the stored fields and an empty "platform".
json rows_to_upload(const std::vector<UsageRow>& rows);
json rows_to_upload(const std::vector<FailureRow>& rows);

}  // namespace zc
