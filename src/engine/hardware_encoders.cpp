#include "engine/hardware_encoders.h"

#include <boost/asio/use_awaitable.hpp>

#include "base/async_runtime.h"
#include "base/log.h"
#include "base/log_text.h"
#include "base/utf8_text.h"
#include "engine/ffmpeg_batch.h"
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

// Whether the candidate's test encode succeeded; every other outcome is logged.
asio::awaitable<bool> encoder_works(std::string_view encoder, std::chrono::milliseconds limit,
                                    std::uint64_t token) {
  auto child =
      platform::spawn_process("ffmpeg", encoder_test_args(encoder), platform::OnDrop::kill_tree);
  if (!child) {
    LOG_WARN("Failed to probe encoder {}: {}", encoder, child.error());
    co_return false;
  }
  // Registered as work of the batch until it has ended, so that a stop ends it too.
  track_batch_process(child->id(), true, token);
  auto outcome = co_await platform::collect_output_within(
      *child, limit, platform::TimeBound::whole_run, kMaxEncoderTestOutput,
      [&] { track_batch_process(child->id(), false, token); });
  if (!outcome) {
    LOG_WARN("Probing encoder {} timed out", encoder);
    co_return false;
  }
  auto& output = *outcome;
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

asio::awaitable<std::optional<std::vector<std::string>>> probe_hardware_encoders(
    std::chrono::milliseconds limit) {
  const std::uint64_t token = BATCH_TOKEN.load();
  std::vector<std::string> usable;
  for (std::string_view encoder : HARDWARE_ENCODERS) {
    bool works = co_await encoder_works(encoder, limit, token);
    if (BATCH_TOKEN.load() != token) {
      co_return std::nullopt;
    }
    if (works) {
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
  // A probe cut short by a stop found nothing for sure: the next caller probes again.
  if (!list) {
    co_return std::vector<std::string>{};
  }
  std::lock_guard lock(mutex_);
  list_ = list;
  co_return *list;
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
