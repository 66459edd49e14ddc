/*
 * Counts usage and failures unless the user opted out, and posts the stored counters to the
 * service from a background coroutine. init_telemetry reads the opt-out once, publishes it in the
 * atomic flag that the record functions check, and hands the same value to the upload loop. Each
 * cycle either clears the store or prunes it and sends one usage batch and one failure batch.
 * Counters are acknowledged only after an accepting reply, so a failed post leaves them for a
 * later cycle.
 */
#include "service/telemetry_upload.h"

#include <algorithm>
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_runtime.h"
#include "base/log.h"
#include "local/storage.h"
#include "service/request_util.h"

namespace zc {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast::telemetry";

// Starts false, so anything recorded before init_telemetry is still counted; when the user has
// opted out, the first upload cycle clears it.
std::atomic<bool> g_opted_out{false};

json upload_body(json items) {
  return json{{"items", std::move(items)}};
}

// The number of rows the reply accepts, or nothing when it is not accepted.
std::optional<std::size_t> accepted_rows(const json& reply, std::size_t batch) {
  if (!reply.is_object()) {
    return std::nullopt;
  }
  auto code = reply.find("code");
  if (code == reply.end() || !code->is_number_integer() || code->get<std::int64_t>() != 20000) {
    return std::nullopt;
  }
  auto data = reply.find("data");
  if (data != reply.end() && data->is_object()) {
    auto accepted = data->find("accepted");
    if (accepted != data->end() && accepted->is_number_integer() &&
        (accepted->is_number_unsigned() || accepted->get<std::int64_t>() >= 0)) {
      // The count is capped by the batch: with 200 rows sent, 150 gives 150 and 500 gives 200.
      // Comparing as 64-bit values keeps a huge count from being cut short before the cap applies.
      return std::min<std::uint64_t>(batch, accepted->get<std::uint64_t>());
    }
  }
  // Code 20000 without a usable count stands for the whole batch.
  return batch;
}

// The batch is taken by value so that the coroutine owns the rows across the network wait and can
// pass the same rows to ack.
template <class Row, class Ack>
boost::asio::awaitable<void> report(std::vector<Row> batch, const char* path, std::string_view kind,
                                    Ack ack) {
  if (batch.empty()) {
    co_return;
  }
  ApiResult outcome = co_await call_api("POST", path, upload_body(rows_to_upload(batch)));
  if (const ApiError* error = std::get_if<ApiError>(&outcome)) {
    LOG_DEBUG("[telemetry] {} report failed: {}", kind, api_error_to_string(*error));
    co_return;
  }
  const json& reply = std::get<json>(outcome);
  auto n = accepted_rows(reply, batch.size());
  if (!n) {
    // With the replace handler, invalid UTF-8 in the reply is substituted; the default handler
    // would throw from dump.
    LOG_DEBUG("[telemetry] {} report not accepted: {}", kind,
              reply.dump(-1, ' ', false, json::error_handler_t::replace));
    co_return;
  }
  if (*n > 0) {
    ack(batch, *n);
    LOG_INFO("[telemetry] reported {} {} row(s)", *n, kind);
  }
}

}  // namespace

bool decide_opt_out() {
  return storage_may_be_true("feature_usage_opt_out");
}

bool telemetry_opted_out() {
  return g_opted_out.load();
}

void init_telemetry() {
  bool opted_out = decide_opt_out();
  g_opted_out.store(opted_out);
  if (opted_out) {
    LOG_INFO("[telemetry] usage statistics are disabled by the user");
  }
  UploadWaiter wait = [](std::chrono::seconds delay) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
  // The loop keeps a reference to the store, which therefore has to outlive it.
  boost::asio::co_spawn(runtime::io(), telemetry_upload_loop(pending_stats(), opted_out, wait),
                        boost::asio::detached);
}

void record_usage(std::string_view category, std::string_view feature,
                  std::optional<bool> outcome) {
  if (telemetry_opted_out()) {
    return;
  }
  pending_stats().count_usage(category, feature, outcome);
}

void record_failure(std::string_view script, std::string_view encoder, std::string_view error_text,
                    bool retry) {
  if (telemetry_opted_out()) {
    return;
  }
  pending_stats().count_failure(script, classify_failure(encoder, error_text), retry);
}

boost::asio::awaitable<void> run_upload_cycle(StatsStore& store, bool opted_out) {
  if (opted_out) {
    store.clear_pending();
    co_return;
  }
  // Pruning comes first so that expired rows do not take up places in the batches.
  store.prune_pending();
  co_await report(store.take_usage_batch(), "/private/report_feature_usage", "usage",
                  [&](const auto& batch, std::size_t n) { store.ack_usage_rows(batch, n); });
  co_await report(store.take_failure_batch(), "/private/report_task_failure", "failure",
                  [&](const auto& batch, std::size_t n) { store.ack_failure_rows(batch, n); });
}

boost::asio::awaitable<void> telemetry_upload_loop(StatsStore& store, bool opted_out,
                                                   UploadWaiter wait) {
  co_await wait(kFirstUploadDelay);
  for (;;) {
    co_await run_upload_cycle(store, opted_out);
    co_await wait(kUploadInterval);
  }
}

}  // namespace zc
