#include "engine/hardware_encoders.h"

#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async_runtime.h"
#include "dispatcher.h"
#include "support/encoder_args.h"
#include "support/eventually.h"
#include "support/fake_app_handle.h"
#include "support/helper_programs.h"
#include "support/peak_memory.h"
#include "support/pending_call.h"
#include "support/process_state.h"
#include "support/run_on_runtime.h"
#include "support/test_log.h"

namespace zc {
namespace {

using namespace std::chrono_literals;

// Records each call's arguments in calls.log beside it; nvenc fails with a message, qsv
// fails without one, amf works.
constexpr std::string_view kFakeFfmpeg = R"(dir=$(dirname "$0")
echo "$*" >> "$dir/calls.log"
case "$*" in
  *h264_nvenc*) printf 'first line\r\n[h264_nvenc @ 0x1] Cannot load libcuda.so.1 \r\n' >&2; exit 1 ;;
  *h264_qsv*) exit 1 ;;
  *h264_amf*) exit 0 ;;
esac
exit 2
)";

TEST(hardware_encoders, test_encode_arguments) {
  EXPECT_EQ(encoder_test_args("h264_nvenc"),
            test::concat({{"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                           "color=c=black:s=320x240:r=30", "-frames:v", "5"},
                          test::kNvencArgs,
                          {"-f", "null", "-"}}));
}

// Failing and working candidates, each judged by its own outcome: only the working one is
// listed, and each outcome has its log line.
TEST(hardware_encoders, probe_judges_each_candidate) {
  test::LogCapture log_since;
  test::HelperPrograms helpers;
  helpers.write_script("ffmpeg", kFakeFfmpeg);

  auto usable = test::run_on_runtime(probe_hardware_encoders());
  EXPECT_EQ(usable, std::vector<std::string>{"h264_amf"});

  auto calls = test::read_file_lines(helpers.bin_dir() / "calls.log");
  ASSERT_EQ(calls.size(), 3u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    std::string expected;
    for (const auto& arg : encoder_test_args(HARDWARE_ENCODERS[i])) {
      expected += (expected.empty() ? "" : " ") + arg;
    }
    EXPECT_EQ(calls[i], expected);
  }

  std::string log = log_since.text();
  struct Expected {
    std::string level, message;
  } lines[] = {
      {"INFO", "Encoder h264_nvenc is not usable: [h264_nvenc @ 0x1] Cannot load libcuda.so.1"},
      {"INFO", "Encoder h264_qsv is not usable: "},
      {"INFO", "Usable hardware encoders: [\"h264_amf\"]"},
  };
  for (const auto& e : lines) {
    SCOPED_TRACE(e.message);
    std::string line = test::log_line_with(log, e.message);
    EXPECT_TRUE(line.ends_with("] " + e.message)) << log;
    EXPECT_NE(line.find("] " + e.level + " ["), std::string::npos) << line;
  }
}

// Candidates that never end are killed and reaped when their time is up, one after the other;
// the outcome holds however slowly the machine starts them.
TEST(hardware_encoders, hanging_candidates_are_killed_when_their_time_is_up) {
  test::LogCapture log_since;
  test::HelperPrograms helpers;
  helpers.write_script("ffmpeg", "exec /bin/sleep 1000\n");

  EXPECT_EQ(test::run_on_runtime(probe_hardware_encoders(500ms)), std::vector<std::string>{});
  std::string log = log_since.text();
  for (std::string_view encoder : HARDWARE_ENCODERS) {
    std::string message = fmt::format("Probing encoder {} timed out", encoder);
    EXPECT_NE(test::log_line_with(log, message).find("] WARN ["), std::string::npos) << log;
  }
  // Every test process has been reaped: no thread of this process has a child left.
  std::string children;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    children += test::read_file_text(task.path() / "children");
  }
  EXPECT_EQ(children, "");
}

// A test encode that ends leaving a process in its group, which holds its outputs and ignores
// the polite signals, is judged by its own end: the candidate works, and what it left is ended.
TEST(hardware_encoders, what_a_test_encode_leaves_in_its_group_ends_with_it) {
  test::LogCapture log_since;
  test::HelperPrograms helpers;
  helpers.write_script("ffmpeg", R"(( trap '' TERM HUP INT; exec /bin/sleep 100000 ) &
echo $! >> "$(dirname "$0")/children"
exit 0
)");
  auto usable = test::run_on_runtime(probe_hardware_encoders());
  auto children = test::read_file_lines(helpers.bin_dir() / "children");
  ASSERT_EQ(children.size(), 3u);
  for (const auto& child : children) {
    pid_t pid = std::stoi(child);
    bool ended = test::eventually([&] { return test::process_ended(pid); });
    if (!ended) {
      ::kill(pid, SIGKILL);
    }
    EXPECT_TRUE(ended) << "process " << pid << " outlived its test encode";
  }
  EXPECT_EQ(usable, (std::vector<std::string>(HARDWARE_ENCODERS.begin(), HARDWARE_ENCODERS.end())))
      << log_since.text();
}

// A test encode's output is read up to a bound: past it the candidate is left out, and the
// memory held stays far below what it wrote.
TEST(hardware_encoders, a_test_encode_output_past_the_bound_is_not_kept) {
  test::LogCapture log_since;
  test::HelperPrograms helpers;
  helpers.write_script("ffmpeg", R"(head -c 67108864 /dev/zero | tr '\0' e >&2
exit 1
)");
  test::reset_peak_memory();
  std::uint64_t before = test::peak_memory();
  EXPECT_EQ(test::run_on_runtime(probe_hardware_encoders()), std::vector<std::string>{});
  std::uint64_t growth = test::peak_memory() - before;
  // Far below the output, with room for a checked build's shadow memory.
  EXPECT_LT(growth, std::uint64_t{48} << 20);
  std::string log = log_since.text();
  for (std::string_view encoder : HARDWARE_ENCODERS) {
    std::string message = fmt::format("Failed to probe encoder {}: the output exceeds {} bytes",
                                      encoder, kMaxEncoderTestOutput);
    EXPECT_NE(test::log_line_with(log, message).find("] WARN ["), std::string::npos);
  }
  EXPECT_LT(log.size(), 64u * 1024);
}

TEST(hardware_encoders, a_candidate_that_cannot_start_is_left_out) {
  test::LogCapture log_since;
  test::HelperPrograms helpers;
  helpers.use_only_helper_folder();

  EXPECT_EQ(test::run_on_runtime(probe_hardware_encoders(60s)), std::vector<std::string>{});
  std::string log = log_since.text();
  for (std::string_view encoder : HARDWARE_ENCODERS) {
    std::string message =
        fmt::format("Failed to probe encoder {}: No such file or directory", encoder);
    EXPECT_NE(test::log_line_with(log, message).find("] WARN ["), std::string::npos) << log;
  }
  EXPECT_NE(log.find("Usable hardware encoders: []\n"), std::string::npos);
}

// Two callers at once share one probe; a later caller starts no process.
TEST(hardware_encoders, the_cell_is_filled_once) {
  test::HelperPrograms helpers;
  helpers.write_script("ffmpeg", R"(echo "$*" >> "$(dirname "$0")/calls.log"; sleep 0.2; exit 1
)");
  UsableEncoderCell cell(60s);
  auto first = boost::asio::co_spawn(runtime::io(), cell.get_or_fill(), boost::asio::use_future);
  auto second = boost::asio::co_spawn(runtime::io(), cell.get_or_fill(), boost::asio::use_future);
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(first.get(), std::vector<std::string>{});
  EXPECT_EQ(second.get(), std::vector<std::string>{});
  EXPECT_EQ(test::read_file_lines(helpers.bin_dir() / "calls.log").size(), 3u);

  EXPECT_EQ(test::run_on_runtime(cell.get_or_fill()), std::vector<std::string>{});
  EXPECT_EQ(test::read_file_lines(helpers.bin_dir() / "calls.log").size(), 3u);
}

// The command fails while ffmpeg is missing and stores nothing; once it is there, two calls
// at once share one probe, and a later call answers the same list without starting ffmpeg.
TEST(hardware_encoders, detect_encoders_command) {
  test::HelperPrograms helpers;
  test::FakeAppHandle app(helpers.work_dir());
  auto missing = test::call_command(command_table(), app, "detect_encoders", json::object());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->ok);
  EXPECT_EQ(missing->value,
            fmt::format("ffmpeg binary not found at: {}", (helpers.bin_dir() / "ffmpeg").string()));

  helpers.write_script("ffmpeg", R"(echo "$*" >> "$(dirname "$0")/calls.log"; sleep 0.2
case "$*" in *h264_qsv*) exit 0 ;; esac
exit 1
)");
  auto first = test::start_command(app, "detect_encoders", json::object());
  auto second = test::start_command(app, "detect_encoders", json::object());
  for (auto* call : {&first, &second}) {
    auto answer = test::answer_of(*call);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, json::array({"h264_qsv"}));
  }
  auto later = test::call_command(command_table(), app, "detect_encoders", json::object());
  ASSERT_TRUE(later && later->ok);
  EXPECT_EQ(later->value, json::array({"h264_qsv"}));
  EXPECT_EQ(test::read_file_lines(helpers.bin_dir() / "calls.log").size(), 3u);
}

// On this machine, with Debian's ffmpeg, no hardware encoder works.
TEST(hardware_encoders, none_usable_on_a_machine_without_hardware) {
  test::LogCapture log_since;
  test::HelperPrograms helpers;
  helpers.link_system("ffmpeg");
  EXPECT_EQ(test::run_on_runtime(probe_hardware_encoders()), std::vector<std::string>{});
  std::string log = log_since.text();
  for (std::string_view encoder : HARDWARE_ENCODERS) {
    EXPECT_NE(log.find(fmt::format("Encoder {} is not usable: ", encoder)), std::string::npos)
        << log;
  }
}

}  // namespace
}  // namespace zc
