#include "engine/hardware_encoders.h"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_runtime.h"
#include "base/log.h"
#include "base/log_text.h"
#include "base/utf8_text.h"
#include "engine/ffmpeg_builder.h"
#include "local/file_commands.h"
#include "platform/process.h"

namespace zc {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "zephyr_cast::ffmpeg_runner";

// The last line of a program's error output: lines end at "\n" with a "\r" before it
// dropped, and a final "\n" starts no empty line.
std::string last_line(std::string_view text) {
  if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  if (auto cut = text.rfind('\n'); cut != std::string_view::npos) {
    text.remove_prefix(cut + 1);
  }
  if (text.ends_with('\r')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

using Outcome = std::variant<Result<platform::ProcessOutput>, std::monostate>;

// The child's output, or nothing when `limit` passed first and the child's tree was killed. Both
// sides must run on one strand.
asio::awaitable<Outcome> collect_within(platform::ChildProcess& child,
                                        std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  bool timed_out = false;
  bool collected = false;
  auto watch = [&]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A time that was up just as the output was collected comes too late.
    if (!ec && !collected) {
      timed_out = true;
      child.kill_tree();
    }
  };
  auto collect = [&]() -> asio::awaitable<Result<platform::ProcessOutput>> {
    auto output = co_await platform::collect_output(child, kMaxEncoderTestOutput);
    collected = true;
    timer.cancel();
    co_return output;
  };
  auto output = co_await (watch() && collect());
  if (timed_out) {
    co_return std::monostate{};
  }
  co_return output;
}

// Whether the candidate's test encode succeeded; every other outcome is logged.
asio::awaitable<bool> encoder_works(std::string_view encoder, std::chrono::milliseconds limit) {
  auto child =
      platform::spawn_process("ffmpeg", encoder_test_args(encoder), platform::OnDrop::kill_tree);
  if (!child) {
    LOG_WARN("Failed to probe encoder {}: {}", encoder, child.error());
    co_return false;
  }
  Outcome outcome = co_await runtime::on_own_strand(collect_within(*child, limit));
  if (outcome.index() == 1) {
    LOG_WARN("Probing encoder {} timed out", encoder);
    co_return false;
  }
  auto& output = std::get<0>(outcome);
  if (!output) {
    LOG_WARN("Failed to probe encoder {}: {}", encoder, output.error());
    co_return false;
  }
  if (output->code != 0) {
    LOG_INFO("Encoder {} is not usable: {}", encoder,
             trim_unicode_space(last_line(utf8_lossy(output->err))));
    co_return false;
  }
  co_return true;
}

}  // namespace

std::vector<std::string> encoder_test_args(std::string_view encoder) {
  std::vector<std::string> args = {
      "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=320x240:r=30",
      "-frames:v",    "5"};
  for (auto& arg : encoder_quality_args(encoder, std::nullopt)) {
    args.push_back(std::move(arg));
  }
  for (const char* arg : {"-f", "null", "-"}) {
    args.emplace_back(arg);
  }
  return args;
}

asio::awaitable<std::vector<std::string>> probe_hardware_encoders(std::chrono::milliseconds limit) {
  std::vector<std::string> usable;
  for (std::string_view encoder : HARDWARE_ENCODERS) {
    if (co_await encoder_works(encoder, limit)) {
      usable.emplace_back(encoder);
    }
  }
  LOG_INFO("Usable hardware encoders: {}", quoted_list_text(usable));
  co_return usable;
}

UsableEncoderCell::UsableEncoderCell(std::chrono::milliseconds limit)
    : limit_(limit), filling_(runtime::io(), 1) {}

std::optional<std::vector<std::string>> UsableEncoderCell::stored() {
  std::lock_guard lock(mutex_);
  return list_;
}

asio::awaitable<std::vector<std::string>> UsableEncoderCell::get_or_fill() {
  if (auto list = stored()) {
    co_return *list;
  }
  co_await filling_.async_send(boost::system::error_code{}, asio::use_awaitable);
  struct Release {
    UsableEncoderCell& cell;
    ~Release() {
      cell.filling_.try_receive([](boost::system::error_code) {});
    }
  } release{*this};
  if (auto list = stored()) {
    co_return *list;
  }
  auto list = co_await probe_hardware_encoders(limit_);
  std::lock_guard lock(mutex_);
  list_ = list;
  co_return list;
}

UsableEncoderCell& usable_encoders() {
  static UsableEncoderCell cell;
  return cell;
}

asio::awaitable<Result<json>> detect_encoders(AppHandle& app) {
  // Nothing is stored while ffmpeg is missing, so a call after installing it probes.
  if (Status installed = resolve_binary(app, "ffmpeg"); !installed) {
    co_return std::move(installed).take_error();
  }
  co_return json(co_await usable_encoders().get_or_fill());
}

}  // namespace zc
