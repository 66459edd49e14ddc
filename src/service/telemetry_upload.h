#pragma once
// The statistics' opt-out, the counting entry points that honour it, and the hourly upload of
// the store to the service.

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "service/telemetry.h"

namespace zc {

inline constexpr std::chrono::seconds kFirstUploadDelay{180};
inline constexpr std::chrono::seconds kUploadInterval{3600};

// TELEMETRY_OPTED_OUT: true when "feature_usage_opt_out" holds exactly "true", or when a file
// that does not read whole, or is not read at all, may hold it there.
bool decide_opt_out();
bool telemetry_opted_out();

// Decides the opt-out and starts the upload task. Called once by the setup hook.
void init_telemetry();

// Count a usage or a failure into the process's statistics store unless opted out.
void record_usage(std::string_view category, std::string_view feature, std::optional<bool> outcome);
void record_failure(std::string_view script, std::string_view encoder, std::string_view error_text,
                    bool retry);

// One upload cycle: clear when opted out; otherwise prune, then report usage and failures
// through call_api and acknowledge what the service accepted.
boost::asio::awaitable<void> run_upload_cycle(StatsStore& store, bool opted_out);

// Waits the given time; the upload task's only clock.
using UploadWaiter = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;

// Waits 180 s, then runs a cycle and waits 3,600 s after each, forever.
boost::asio::awaitable<void> telemetry_upload_loop(StatsStore& store, bool opted_out,
                                                   UploadWaiter wait);

}  // namespace zc
