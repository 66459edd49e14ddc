#include "engine/ffmpeg_runner.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/thread_pool.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "base/folder_call.h"
#include "base/log.h"
#include "base/program_end.h"
#include "dispatcher.h"
#include "engine/ffmpeg_batch.h"
#include "engine/ffmpeg_progress.h"
#include "engine/video_probe.h"
#include "local/output_folders.h"
#include "platform/mount_table.h"
#include "platform/staged_file.h"
#include "service/telemetry.h"
#include "service/telemetry_upload.h"
#include "support/abandoned_staged.h"
#include "support/call_helpers.h"
#include "support/fake_app_handle.h"
#include "support/fresh_process.h"
#include "support/held_fuse.h"
#include "support/helper_programs.h"
#include "support/media_fixtures.h"
#include "support/peak_memory.h"
#include "support/pending_call.h"
#include "support/process_state.h"
#include "support/run_at_once.h"
#include "support/scoped_env.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace zc {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// A source as the page sends it: the probe's record of a 64x48 video of one second.
json fake_video() {
  return {{"path", "/nonexistent/in.mp4"},
          {"streams",
           json::array({{{"codec_type", "video"}, {"coded_width", 64}, {"coded_height", 48}}})},
          {"format", {{"duration", "1.000000"}}}};
}

json request_json(json video, const std::filesystem::path& output, std::string encoder = "",
                  bool preview = false) {
  return {{"video", std::move(video)},
          {"isPreview", preview},
          {"outputPath", output.string()},
          {"options",
           {{"videoSpeedOptions", {{"adjustSpeed", false}}},
            {"videoEffectsOptions", {{"videoFadeEffect", true}}},
            {"metadataOptions", {{"metadataMode", "remove"}}}}},
          {"encoder", std::move(encoder)}};
}

// What a job answers when a stop came before or during its render.
json stopped_answer(std::string encoder = "libx264") {
  return {{"code", -1},
          {"stdout", ""},
          {"stderr", ""},
          {"encoder", std::move(encoder)},
          {"stopped", true}};
}

struct UsageCounts {
  std::int64_t count = 0, success = 0, fail = 0;
  bool operator==(const UsageCounts&) const = default;
};

// Today's usage rows by "category/feature".
std::map<std::string, UsageCounts> usage_now() {
  std::map<std::string, UsageCounts> rows;
  for (const auto& row : pending_stats().take_usage_batch()) {
    rows[row.category + "/" + row.feature] = {row.count, row.success_count, row.fail_count};
  }
  return rows;
}

struct FailureCounts {
  std::int64_t count = 0, retries = 0;
  bool operator==(const FailureCounts&) const = default;
};

// Today's failure rows of the script: how many failures, and how many of them were re-runs.
FailureCounts failures_now(std::string_view script) {
  FailureCounts counts;
  for (const auto& row : pending_stats().take_failure_batch()) {
    if (row.script == script) {
      counts.count += row.count;
      counts.retries += row.retry_count;
    }
  }
  return counts;
}

// How a fake ffmpeg renders: it writes to its output, the last argument, as -y lets it (a
// relative path comes behind "file:").
const std::string kRenders = "for a; do out=${a#file:}; done\nprintf rendered > \"$out\"\n";

// A job runs in a work folder whose ffmpeg/bin holds a script in place of ffmpeg.
class ffmpeg_runner : public ::testing::Test {
 protected:
  // A relative output is written in the current folder, and a variant takes only a free name:
  // what an earlier test left there goes.
  void SetUp() override { std::filesystem::remove("out.mp4"); }
  void install(std::string_view body) { helpers_.write_script("ffmpeg", body); }
  std::filesystem::path file(std::string_view name) const { return helpers_.bin_dir() / name; }
  json args(json request, std::optional<std::string> job_id = "job-1",
            std::optional<std::uint64_t> token = std::nullopt) const {
    json out = {{"requestData", std::move(request)}};
    if (job_id) {
      out["jobId"] = *job_id;
    }
    if (token) {
      out["batchToken"] = *token;
    }
    return out;
  }
  json plain_request() const { return request_json(fake_video(), helpers_.work_dir() / "out.mp4"); }
  // Runs the plain request as job-1 with `script` in place of ffmpeg and answers its reply.
  test::Answer run_plain(std::string_view script) {
    install(script);
    auto future = test::start_command(app_, "execute_ffmpeg", args(plain_request()));
    return test::answer_of(future);
  }

  test::HelperPrograms helpers_;
  test::FakeAppHandle app_{helpers_.work_dir()};
  test::LogCapture log_;
};

TEST_F(ffmpeg_runner, answers_code_tail_and_progress) {
  auto failures_before = failures_now("generate").count;
  auto answer = run_plain(R"(printf 'frame=1\nout_time_us=500000\r\nprogress=continue\n'
printf 'out_time_ms=N/A\nprogress=end\n'
printf 'bad \377 byte\n' >&2
head -c 9000 /dev/zero | tr '\0' 'x' >&2
exit 3
)");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["code"], 3);
  EXPECT_EQ(answer.value["stdout"], "");
  EXPECT_EQ(answer.value["encoder"], "libx264");
  EXPECT_EQ(answer.value["stopped"], false);
  std::string tail = answer.value["stderr"];
  EXPECT_EQ(tail.size(), kStderrTailBytes);
  EXPECT_EQ(tail, std::string(8192, 'x'));

  auto events = app_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "FFMPEG_PROGRESS");
  EXPECT_EQ(events[0].second, (json{{"jobId", "job-1"}, {"progress", 0.5}}));
  EXPECT_EQ(events[1].second, (json{{"jobId", "job-1"}, {"progress", 1.0}}));

  std::string log = log_.text();
  std::string arguments = test::log_line_with(log, "FFmpeg arguments: [");
  EXPECT_NE(arguments.find("] INFO ["), std::string::npos);
  EXPECT_NE(arguments.find(R"(["-progress", "pipe:1", "-nostats", )"), std::string::npos);
  // The job writes under a hidden name beside its output, with the output's extension.
  std::string staged = quoted_debug_text((helpers_.work_dir() / ".out.mp4.").string());
  staged.pop_back();
  EXPECT_NE(arguments.find(", " + staged), std::string::npos) << arguments;
  EXPECT_TRUE(arguments.ends_with(".part.mp4\"]")) << arguments;
  std::string failed = test::log_line_with(log, "FFmpeg failed with exit code 3 (libx264)");
  EXPECT_NE(failed.find("] ERROR ["), std::string::npos) << log;
  EXPECT_NE(log.find("FFmpeg stderr: bad \xEF\xBF\xBD byte\nxxx"), std::string::npos);
  EXPECT_EQ(failures_now("generate").count, failures_before + 1);
  EXPECT_EQ(usage_now()["video/generate"].fail, 1);
}

// Without a job id nothing is emitted, and the whole progress output is still read: a
// writer that outlasts the pipe's buffer would otherwise never end.
TEST_F(ffmpeg_runner, without_a_job_id_nothing_is_emitted) {
  install(kRenders + R"(i=0; while [ $i -lt 3000 ]; do echo "out_time_us=$i"; i=$((i+1)); done
echo progress=end
)");
  auto future = test::start_command(app_, "execute_ffmpeg", args(plain_request(), std::nullopt));
  auto answer = test::answer_of(future);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["code"], 0);
  EXPECT_TRUE(app_.events().empty());
}

// A progress line that is not UTF-8 ends the reading of positions, not the draining: the
// writer goes on well past the pipe's buffer and still ends.
TEST_F(ffmpeg_runner, progress_output_is_drained_after_a_line_that_is_not_utf8) {
  auto answer = run_plain(kRenders + R"(printf 'out_time_us=100000\n\377\n'
i=0; while [ $i -lt 20000 ]; do echo "out_time_us=$i"; i=$((i+1)); done
exit 0
)");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["code"], 0);
  EXPECT_EQ(app_.events().size(), 1u);
}

// A progress output without line ends holds memory far below its size, and the positions after
// it are still reported.
TEST_F(ffmpeg_runner, a_progress_line_without_end_holds_bounded_memory) {
  test::reset_peak_memory();
  std::uint64_t before = test::peak_memory();
  auto answer = run_plain(kRenders + R"(head -c 67108864 /dev/zero | tr '\0' x
printf '\nout_time_us=500000\nprogress=end\n'
)");
  std::uint64_t growth = test::peak_memory() - before;
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["code"], 0);
  // Far below the output, with room for a checked build's shadow memory.
  EXPECT_LT(growth, std::uint64_t{48} << 20);
  auto events = app_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second, (json{{"jobId", "job-1"}, {"progress", 0.5}}));
  EXPECT_EQ(events[1].second, (json{{"jobId", "job-1"}, {"progress", 1.0}}));
}

// The finish line names the encoder that ran, as ffmpeg's stream mapping tells it: ffmpeg
// picks the container's own encoder when the job names none.
TEST_F(ffmpeg_runner, the_finish_line_names_the_encoder_that_ran) {
  struct Row {
    std::string name;
    std::string mapping;
    std::string line;
  } rows[] = {
      {"through a filter graph",
       R"(Stream mapping:
  Stream #0:0 (h264) -> fade:default (graph 0)
  format:default (graph 0) -> Stream #0:0 (libvpx-vp9)
  Stream #0:1 -> #0:1 (aac (native) -> opus (libopus))
)",
       "FFmpeg finished with libvpx-vp9\n"},
      {"stream to stream", R"(Stream mapping:
  Stream #0:0 -> #0:0 (h264 (native) -> h264 (libx264))
)",
       "FFmpeg finished with libx264\n"},
      {"no stream mapping", "", "FFmpeg finished with libx264\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::LogCapture log;
    install(kRenders + fmt::format("printf '%s' '{}' >&2\necho progress=end\n", row.mapping));
    auto answer = test::call_command(
        command_table(), app_, "execute_ffmpeg",
        args(request_json(fake_video(), "preview_in.webm", "", true), std::nullopt));
    ASSERT_TRUE(answer && answer->ok) << answer->value;
    EXPECT_EQ(answer->value["code"], 0);
    EXPECT_NE(log.text().find(row.line), std::string::npos) << log.text();
  }
}

TEST_F(ffmpeg_runner, a_job_of_a_stopped_batch_never_starts) {
  install(R"(echo started >> "$(dirname "$0")/calls.log"
)");
  std::uint64_t old_batch = BATCH_TOKEN.load();
  ASSERT_TRUE(stop_ffmpeg(app_).ok());
  auto failures_before = failures_now("generate").count;
  auto usage_before = usage_now();
  auto future =
      test::start_command(app_, "execute_ffmpeg", args(plain_request(), "job-1", old_batch));
  auto answer = test::answer_of(future);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, stopped_answer());
  EXPECT_FALSE(std::filesystem::exists(file("calls.log")));
  EXPECT_TRUE(app_.events().empty());
  EXPECT_EQ(failures_now("generate").count, failures_before);
  EXPECT_EQ(usage_now(), usage_before);
  EXPECT_NE(log_.text().find("FFmpeg arguments: [\"-progress\""), std::string::npos);
}

// A stop kills the job's whole tree (its grandchild holds the progress pipe, so the job
// only ends when both are gone) and the job answers stopped, with no failure row.
TEST_F(ffmpeg_runner, stop_mid_job_kills_the_tree) {
  install(R"(dir=$(dirname "$0")
echo out_time_us=100000
sleep 1000 &
echo $! > "$dir/pid.tmp" && mv "$dir/pid.tmp" "$dir/grandchild.pid"
wait
)");
  auto failures_before = failures_now("generate").count;
  auto future = test::start_command(app_, "execute_ffmpeg", args(plain_request()));
  ASSERT_TRUE(test::eventually([&] {
    return std::filesystem::exists(file("grandchild.pid")) && !running_ffmpeg_pids().empty();
  }));
  auto stopped = test::call_command(command_table(), app_, "stop_ffmpeg", json::object());
  ASSERT_TRUE(stopped && stopped->ok);
  auto answer = test::answer_of(future);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["code"], 128 + SIGKILL);
  EXPECT_EQ(answer.value["stopped"], true);
  pid_t grandchild = std::stoi(test::read_file_text(file("grandchild.pid")));
  EXPECT_TRUE(test::eventually([&] { return test::process_ended(grandchild); }));
  EXPECT_TRUE(running_ffmpeg_pids().empty());
  EXPECT_EQ(failures_now("generate").count, failures_before);
  std::string log = log_.text();
  EXPECT_NE(log.find("FFmpeg stopped by the user\n"), std::string::npos);
  EXPECT_EQ(log.find("FFmpeg failed with exit code"), std::string::npos);
}

// A stop reaches a job while it still probes the clip it joins to the source: the probe is
// ended, the job answers stopped without starting ffmpeg, and its staged file goes.
TEST_F(ffmpeg_runner, a_stop_ends_the_probe_of_the_joined_clip) {
  install(R"(echo started >> "$(dirname "$0")/calls.log"
)");
  helpers_.write_script("ffprobe", R"(dir=$(dirname "$0")
echo $$ > "$dir/probe.tmp" && mv "$dir/probe.tmp" "$dir/probe.pid"
exec /bin/sleep 100000
)");
  auto folder = helpers_.work_dir() / "OutputVideos";
  std::filesystem::create_directories(folder);
  auto clip = helpers_.work_dir() / "clip.mp4";
  std::ofstream(clip) << "clip";
  json request = request_json(fake_video(), folder / "clip_1.mp4");
  request["options"]["videoConcatOptions"] = {{"enableConcat", true},
                                              {"concatVideoPath", clip.string()}};
  request["options"]["randomScalingOptions"] = {{"enableRandomScaling", true}};
  auto failures_before = failures_now("generate").count;
  auto future = test::start_command(app_, "execute_ffmpeg", args(request));
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(file("probe.pid")); }));
  pid_t probe = std::stoi(test::read_file_text(file("probe.pid")));
  ASSERT_TRUE(stop_ffmpeg(app_).ok());
  // Well below the bound of a probe that reads nothing, which would end it without the stop.
  bool answered = future.wait_for(kProbeLimit / 2) == std::future_status::ready;
  if (!answered) {
    ::kill(probe, SIGKILL);
  }
  auto answer = test::answer_of(future);
  EXPECT_TRUE(answered) << "the stop did not reach the probe";
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, stopped_answer());
  EXPECT_TRUE(test::eventually([&] { return test::process_ended(probe); }));
  EXPECT_FALSE(std::filesystem::exists(file("calls.log")));
  // The staged file goes after the answer, and the job's scope with it.
  EXPECT_TRUE(test::eventually([] { return !jobs_running(); }));
  EXPECT_EQ(test::folder_names(folder), std::vector<std::string>{});
  EXPECT_TRUE(running_ffmpeg_pids().empty());
  EXPECT_EQ(failures_now("generate").count, failures_before);
}

// What ffmpeg leaves in its group when it ends, even a process that ignores the polite
// signals, is ended with it: it neither holds the job nor outlives it.
TEST_F(ffmpeg_runner, what_ffmpeg_leaves_in_its_group_ends_with_it) {
  auto answer = run_plain(kRenders + R"(( trap '' TERM HUP INT; exec /bin/sleep 100000 ) &
echo $! > "$(dirname "$0")/child.tmp" && mv "$(dirname "$0")/child.tmp" "$(dirname "$0")/child.pid"
echo progress=end
)");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["code"], 0);
  pid_t child = std::stoi(test::read_file_text(file("child.pid")));
  bool ended = test::eventually([&] { return test::process_ended(child); });
  if (!ended) {
    ::kill(child, SIGKILL);
  }
  EXPECT_TRUE(ended) << "the process outlived the job";
}

// However often ffmpeg writes the end of its progress, the end is reported once.
TEST_F(ffmpeg_runner, the_end_is_reported_once) {
  auto answer = run_plain(kRenders + "yes progress=end | head -n 200000\n");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["code"], 0);
  auto events = app_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, (json{{"jobId", "job-1"}, {"progress", 1.0}}));
}

// The process exits 0, then the batch is stopped while its output is still being read: the
// job is not reported as stopped.
TEST_F(ffmpeg_runner, exit_zero_after_a_stop_is_not_stopped) {
  install(kRenders + R"(sleep 1000 &
echo $$ > "$(dirname "$0")/pid.tmp" && mv "$(dirname "$0")/pid.tmp" "$(dirname "$0")/leader.pid"
exit 0
)");
  auto future = test::start_command(app_, "execute_ffmpeg", args(plain_request()));
  ASSERT_TRUE(test::eventually([&] {
    return std::filesystem::exists(file("leader.pid")) &&
           test::process_ended(std::stoi(test::read_file_text(file("leader.pid"))));
  }));
  ASSERT_TRUE(stop_ffmpeg(app_).ok());
  auto answer = test::answer_of(future);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["code"], 0);
  EXPECT_EQ(answer.value["stopped"], false);
  EXPECT_NE(log_.text().find("FFmpeg finished with libx264\n"), std::string::npos);
}

TEST_F(ffmpeg_runner, failures_before_the_start) {
  install("exit 0\n");
  struct Case {
    std::string name;
    json args;
    std::string error;
    int failure_rows;
  } cases[] = {
      {"unreadable request",
       {{"requestData", nullptr}},
       "Failed to parse request: invalid type: null, expected struct PrepareFFmpegRequest",
       0},
      {"no video stream",
       {{"requestData", request_json({{"path", "in.mp4"},
                                      {"streams", json::array({{{"codec_type", "audio"}}})},
                                      {"format", {{"duration", 1}}}},
                                     "out.mp4")}},
       "No video stream found",
       1},
      {"a path that holds a NUL character, which the program would get cut",
       {{"requestData", request_json({{"path", "in.mp4\0.mkv"s},
                                      {"streams", fake_video()["streams"]},
                                      {"format", {{"duration", 1}}}},
                                     "out.mp4")}},
       "invalid args `requestData` for command `execute_ffmpeg`: a text with a NUL character",
       0},
      {"a joined clip that cannot be read, with the zoom on",
       {{"requestData",
         [] {
           json request = request_json(fake_video(), "out.mp4");
           request["options"]["videoConcatOptions"] = {{"enableConcat", true},
                                                       {"concatVideoPath", "/nonexistent/c.mp4"}};
           request["options"]["randomScalingOptions"] = {{"enableRandomScaling", true}};
           return request;
         }()}},
       "Failed to read the joined clip: Failed to read video file",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = failures_now("generate").count;
    auto answer = test::call_command(command_table(), app_, "execute_ffmpeg", c.args);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, c.error);
    EXPECT_EQ(failures_now("generate").count, before + c.failure_rows);
  }
}

TEST_F(ffmpeg_runner, missing_ffmpeg_is_reported) {
  std::filesystem::remove(file("ffmpeg"));
  auto answer = test::call_command(command_table(), app_, "execute_ffmpeg", args(plain_request()));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, fmt::format("ffmpeg binary not found at: {}", file("ffmpeg").string()));
}

// ffmpeg is installed, but cannot be started.
TEST_F(ffmpeg_runner, a_start_failure_is_an_error_text) {
  install("exit 0\n");
  std::filesystem::permissions(file("ffmpeg"), std::filesystem::perms::owner_read);
  helpers_.use_only_helper_folder();
  auto before = failures_now("generate").count;
  auto answer = test::call_command(command_table(), app_, "execute_ffmpeg", args(plain_request()));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, "Failed to execute FFmpeg: Permission denied");
  EXPECT_EQ(failures_now("generate").count, before + 1);
  EXPECT_NE(
      test::log_line_with(log_.text(), "Failed to execute FFmpeg: Permission").find("] ERROR ["),
      std::string::npos);
}

// A helper whose h264_nvenc passes its test encode and then renders as `nvenc_render` says,
// while libx264 renders "rendered"; the arguments of every render go to renders.log.
std::string nvenc_then_cpu_helper(std::string_view nvenc_render) {
  return R"sh(dir=$(dirname "$0")
case "$*" in
  *"-f null -"*) case "$*" in *h264_nvenc*) exit 0 ;; *) exit 1 ;; esac ;;
esac
echo "$*" >> "$dir/renders.log"
case "$*" in
  *h264_nvenc*) )sh" +
         std::string(nvenc_render) + R"sh( ;;
esac
for a; do out=${a#file:}; done
printf rendered > "$out"
echo progress=end
)sh";
}

// h264_nvenc passes its test encode, then fails every render: each job re-runs on libx264
// with a fresh argument list, and after the third failure in a row nvenc is no longer chosen.
TEST_F(ffmpeg_runner, a_failing_hardware_encoder_falls_back_and_is_excluded) {
  install(nvenc_then_cpu_helper(
      R"sh(echo "[h264_nvenc @ 0x55] OpenEncodeSessionEx failed: out of memory (10)" >&2; exit 1)sh"));
  auto usage_before = usage_now();
  for (int job = 1; job <= 4; ++job) {
    SCOPED_TRACE(job);
    std::filesystem::remove("out.mp4");
    auto answer = test::call_command(command_table(), app_, "execute_ffmpeg",
                                     args(request_json(fake_video(), "out.mp4", "auto")));
    ASSERT_TRUE(answer && answer->ok) << answer->value;
    EXPECT_EQ(answer->value["code"], 0);
    EXPECT_EQ(answer->value["encoder"], "libx264");
    EXPECT_EQ(answer->value["stopped"], false);
  }
  auto renders = test::read_file_lines(file("renders.log"));
  ASSERT_EQ(renders.size(), 7u);
  for (int job = 0; job < 3; ++job) {
    SCOPED_TRACE(job);
    const std::string& hardware = renders[2 * job];
    const std::string& cpu = renders[2 * job + 1];
    EXPECT_NE(hardware.find("-c:v h264_nvenc"), std::string::npos);
    EXPECT_EQ(cpu.find("h264_nvenc"), std::string::npos);
    // The re-run draws its own picture jitter.
    auto graph = [](const std::string& line) {
      auto at = line.find("-filter_complex ");
      return line.substr(at, line.find(' ', at + 16) - at);
    };
    EXPECT_NE(graph(hardware), graph(cpu));
  }
  EXPECT_EQ(renders[6].find("h264_nvenc"), std::string::npos);
  EXPECT_EQ(encoder_failure_count("h264_nvenc"), 3u);

  std::string log = log_.text();
  EXPECT_NE(test::log_line_with(log, "Encoder h264_nvenc failed; retrying on the CPU encoder")
                .find("] WARN ["),
            std::string::npos);
  std::string excluded = test::log_line_with(
      log, "Encoder h264_nvenc failed 3 times in a row; using the CPU encoder instead");
  EXPECT_NE(excluded.find("] WARN ["), std::string::npos) << log;

  auto usage = usage_now();
  auto delta = [&](const std::string& key) {
    UsageCounts now = usage[key];
    UsageCounts before = usage_before[key];
    return UsageCounts{now.count - before.count, now.success - before.success,
                       now.fail - before.fail};
  };
  EXPECT_EQ(delta("encoder/h264_nvenc"), (UsageCounts{3, 0, 3}));
  EXPECT_EQ(delta("encoder/libx264"), (UsageCounts{4, 4, 0}));
  EXPECT_EQ(delta("video/generate"), (UsageCounts{4, 4, 0}));
  EXPECT_EQ(delta("option/fade"), (UsageCounts{4, 0, 0}));
  EXPECT_EQ(delta("option/metadata_remove"), (UsageCounts{4, 0, 0}));
}

// Jobs that run at once all fail on h264_nvenc together: each falls back to libx264, and each
// failure is counted.
TEST_F(ffmpeg_runner, failures_of_jobs_at_once_are_each_counted) {
  constexpr int kJobs = 4;
  install(fmt::format(R"sh(dir=$(dirname "$0")
case "$*" in
  *"-f null -"*) case "$*" in *h264_nvenc*) exit 0 ;; *) exit 1 ;; esac ;;
esac
case "$*" in
  *h264_nvenc*)
    echo started >> "$dir/hardware.log"
    tries=0
    while [ "$(wc -l < "$dir/hardware.log")" -lt {} ] && [ $tries -lt 1000 ]; do
      sleep 0.05; tries=$((tries + 1))
    done
    echo "[h264_nvenc @ 0x55] OpenEncodeSessionEx failed: out of memory (10)" >&2; exit 1 ;;
esac
for a; do out=${{a#file:}}; done
printf rendered > "$out"
echo progress=end
)sh",
                      kJobs));
  std::vector<std::future<test::Answer>> futures;
  for (int job = 0; job < kJobs; ++job) {
    // A variant takes only a free name: what an earlier run left goes.
    std::filesystem::remove(fmt::format("out-{}.mp4", job));
    futures.push_back(
        test::start_command(app_, "execute_ffmpeg",
                            args(request_json(fake_video(), fmt::format("out-{}.mp4", job), "auto"),
                                 fmt::format("job-{}", job))));
  }
  for (auto& future : futures) {
    auto answer = test::answer_of(future);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["code"], 0);
    EXPECT_EQ(answer.value["encoder"], "libx264");
  }
  EXPECT_EQ(test::read_file_lines(file("hardware.log")).size(), std::size_t{kJobs});
  EXPECT_EQ(encoder_failure_count("h264_nvenc"), std::uint32_t{kJobs});
}

// ffmpeg writes a megabyte of error output before its progress ends: the job drains both at
// once (the pipe holds far less), answers the end of it and logs a bounded text.
TEST_F(ffmpeg_runner, error_output_is_drained_while_the_progress_is_read) {
  auto answer = run_plain(R"(head -c 1048576 /dev/zero | tr '\0' e >&2
echo progress=end
exit 3
)");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["code"], 3);
  EXPECT_EQ(answer.value["stderr"], std::string(kStderrTailBytes, 'e'));
  std::string log = log_.text();
  EXPECT_LT(log.size(), 64u * 1024);
  EXPECT_NE(log.find(fmt::format("\n[{} bytes left out]\n",
                                 (1u << 20) - ErrorOutput::kHeadBytes - ErrorOutput::kTailBytes)),
            std::string::npos);
}

// A stop that comes after the job's check before the start, while its process is being
// started and not yet registered, is caught by the check right after the registration. A
// search path of thousands of missing folders makes the start slow enough to stop in it.
TEST_F(ffmpeg_runner, a_stop_while_the_process_starts_kills_it) {
  install("exec /bin/sleep 1000\n");
  std::string path;
  for (int i = 0; i < 8000; ++i) {
    path += fmt::format("/zc-none/{}:", i);
  }
  test::ScopedEnv env;
  env.set("PATH", path + std::getenv("PATH"));
  bool caught = false;
  for (int attempt = 0; attempt < 50 && !caught; ++attempt) {
    test::LogCapture log;
    auto future = test::start_command(app_, "execute_ffmpeg", args(plain_request()));
    ASSERT_TRUE(test::eventually(
        [&] { return log.text().find("FFmpeg arguments: ") != std::string::npos; }));
    bool unregistered = running_ffmpeg_pids().empty();
    ASSERT_TRUE(stop_ffmpeg(app_).ok());
    auto answer = test::answer_of(future);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["stopped"], true);
    caught = unregistered && answer.value["code"] != -1;
    if (caught) {
      EXPECT_EQ(answer.value["code"], 128 + SIGKILL);
    }
  }
  EXPECT_TRUE(caught) << "no stop came while the process started";
  EXPECT_TRUE(running_ffmpeg_pids().empty());
}

// The process closes its outputs and goes on: it stays registered until it has ended, so a
// stop still finds it.
TEST_F(ffmpeg_runner, a_process_stays_registered_until_it_ends) {
  install(R"(exec >/dev/null 2>&1
echo $$ > "$(dirname "$0")/pid.tmp" && mv "$(dirname "$0")/pid.tmp" "$(dirname "$0")/leader.pid"
exec /bin/sleep 1000
)");
  auto future = test::start_command(app_, "execute_ffmpeg", args(plain_request()));
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(file("leader.pid")); }));
  auto leader = static_cast<std::uint32_t>(std::stoi(test::read_file_text(file("leader.pid"))));
  EXPECT_EQ(running_ffmpeg_pids(), std::vector<std::uint32_t>{leader});
  ASSERT_TRUE(stop_ffmpeg(app_).ok());
  auto answer = test::answer_of(future);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["code"], 128 + SIGKILL);
  EXPECT_EQ(answer.value["stopped"], true);
  EXPECT_TRUE(running_ffmpeg_pids().empty());
}

// A process that ffmpeg started in a new session ends with the stop and cannot hold the job's
// outputs: the job is answered as stopped.
TEST_F(ffmpeg_runner, a_process_that_left_the_group_cannot_hold_the_job) {
  install(R"(dir=$(dirname "$0")
setsid /bin/sleep 1000 &
echo $! > "$dir/pid.tmp" && mv "$dir/pid.tmp" "$dir/escaped.pid"
echo out_time_us=100000
exec /bin/sleep 1000
)");
  auto future = test::start_command(app_, "execute_ffmpeg", args(plain_request()));
  ASSERT_TRUE(test::eventually([&] {
    return std::filesystem::exists(file("escaped.pid")) && !running_ffmpeg_pids().empty();
  }));
  pid_t escaped = std::stoi(test::read_file_text(file("escaped.pid")));
  ASSERT_TRUE(stop_ffmpeg(app_).ok());
  auto answer = test::answer_of(future);
  bool ended = test::eventually([&] { return test::process_ended(escaped); });
  if (!ended) {
    ::kill(escaped, SIGKILL);
  }
  EXPECT_TRUE(ended) << "the process in a new session outlived the stop";
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["code"], 128 + SIGKILL);
  EXPECT_EQ(answer.value["stopped"], true);
  EXPECT_TRUE(running_ffmpeg_pids().empty());
}

// Fake ffmpeg programs for the hardware encoders: each test encode passes, and the render
// with an encoder behaves as its case says; renders are recorded in renders.log.
std::string hardware_fake(std::string_view cases) {
  return fmt::format(R"sh(dir=$(dirname "$0")
case "$*" in *"-f null -"*) exit 0 ;; esac
echo "$*" >> "$dir/renders.log"
case "$*" in
{}
esac
for a; do out=${{a#file:}}; done
printf rendered > "$out"
echo progress=end
)sh",
                     cases);
}

// The usage counts added since `before`, by "category/feature".
std::map<std::string, UsageCounts> usage_since(const std::map<std::string, UsageCounts>& before) {
  std::map<std::string, UsageCounts> added;
  for (const auto& [key, now] : usage_now()) {
    UsageCounts then = before.contains(key) ? before.at(key) : UsageCounts{};
    UsageCounts delta{now.count - then.count, now.success - then.success, now.fail - then.fail};
    if (delta != UsageCounts{}) {
      added[key] = delta;
    }
  }
  return added;
}

// A hardware run that is stopped changes no failure count, counts nothing and is not re-run.
TEST_F(ffmpeg_runner, a_stopped_hardware_run_counts_nothing) {
  install(hardware_fake("*h264_qsv*) exec /bin/sleep 1000 ;;"));
  auto usage_before = usage_now();
  auto failures_before = failures_now("generate");
  auto future = test::start_command(app_, "execute_ffmpeg",
                                    args(request_json(fake_video(), "out.mp4", "h264_qsv")));
  ASSERT_TRUE(test::eventually([&] {
    return !running_ffmpeg_pids().empty() && test::read_file_lines(file("renders.log")).size() == 1;
  }));
  ASSERT_TRUE(stop_ffmpeg(app_).ok());
  auto answer = test::answer_of(future);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["stopped"], true);
  EXPECT_EQ(answer.value["encoder"], "h264_qsv");
  EXPECT_EQ(encoder_failure_count("h264_qsv"), 0u);
  EXPECT_EQ(test::read_file_lines(file("renders.log")).size(), 1u);
  EXPECT_EQ(usage_since(usage_before), (std::map<std::string, UsageCounts>{}));
  EXPECT_EQ(failures_now("generate"), failures_before);
}

// The hardware run fails and so does the CPU re-run: two failure rows, the second a retry.
TEST_F(ffmpeg_runner, the_cpu_rerun_is_counted_as_a_retry) {
  install(hardware_fake(R"(*h264_amf*) echo "amf failed" >&2; exit 1 ;;
  *) echo "cpu failed" >&2; exit 1 ;;)"));
  auto failures_before = failures_now("generate");
  auto answer = test::call_command(command_table(), app_, "execute_ffmpeg",
                                   args(request_json(fake_video(), "out.mp4", "h264_amf")));
  ASSERT_TRUE(answer && answer->ok) << answer->value;
  EXPECT_EQ(answer->value["encoder"], "libx264");
  EXPECT_EQ(answer->value["code"], 1);
  FailureCounts added = failures_now("generate");
  EXPECT_EQ(added.count - failures_before.count, 2);
  EXPECT_EQ(added.retries - failures_before.retries, 1);
}

// The hardware run fails, and the CPU re-run is stopped: only the hardware failure counts.
TEST_F(ffmpeg_runner, a_stopped_rerun_counts_only_the_hardware_failure) {
  install(hardware_fake(R"(*h264_nvenc*) exit 1 ;;
  *) exec /bin/sleep 1000 ;;)"));
  auto usage_before = usage_now();
  auto future = test::start_command(app_, "execute_ffmpeg",
                                    args(request_json(fake_video(), "out.mp4", "h264_nvenc")));
  ASSERT_TRUE(test::eventually([&] {
    return test::read_file_lines(file("renders.log")).size() == 2 && !running_ffmpeg_pids().empty();
  }));
  ASSERT_TRUE(stop_ffmpeg(app_).ok());
  auto answer = test::answer_of(future);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["stopped"], true);
  EXPECT_EQ(answer.value["encoder"], "libx264");
  EXPECT_EQ(usage_since(usage_before),
            (std::map<std::string, UsageCounts>{{"encoder/h264_nvenc", {1, 0, 1}}}));
}

// A preview counts the video and the encoder, and none of the options it has on.
TEST_F(ffmpeg_runner, a_preview_counts_no_options) {
  install(kRenders + "echo progress=end\n");
  auto usage_before = usage_now();
  auto answer = test::call_command(
      command_table(), app_, "execute_ffmpeg",
      args(request_json(fake_video(), "preview_in.mp4", "cpu", true), std::nullopt));
  ASSERT_TRUE(answer && answer->ok) << answer->value;
  EXPECT_EQ(answer->value["code"], 0);
  EXPECT_EQ(usage_since(usage_before),
            (std::map<std::string, UsageCounts>{{"encoder/libx264", {1, 1, 0}},
                                                {"video/preview", {1, 1, 0}}}));
}

// A job never leaves a partial file under its output name: what a job that does not succeed
// wrote is gone, a file that was there before it stays as it was (ffmpeg's -y would truncate
// it at once), and a successful job's output takes its place. Nothing else is left beside it.
TEST_F(ffmpeg_runner, an_unfinished_job_leaves_no_output) {
  // Each fake writes "rendered" to its output, as -y lets it.
  const std::string writes = R"(for a; do out=${a#file:}; done
printf rendered > "$out"
)";
  struct Row {
    std::string name;
    std::string fake;
    std::string encoder;
    bool there_before;
    bool stop;
    std::optional<std::string> left;  // the output's content afterwards, if any
    bool preview = false;
    // The answer's error text, when the job is refused.
    std::optional<std::string> refused = std::nullopt;
  } rows[] = {
      {"stopped", writes + "exec /bin/sleep 1000\n", "", false, true, std::nullopt},
      {"failed", writes + "exit 1\n", "", false, false, std::nullopt},
      {"succeeded", writes + "echo progress=end\n", "", false, false, "rendered"},
      {"failed, with a file there before", writes + "exit 1\n", "", true, false, "earlier"},
      {"stopped, with a file there before", writes + "exec /bin/sleep 1000\n", "", true, true,
       "earlier"},
      // A variant never takes the place of another; a preview renews its file.
      {"succeeded, with a file there before", writes + "echo progress=end\n", "", true, false,
       "earlier", false, "File exists"},
      {"a preview succeeded, with a file there before", writes + "echo progress=end\n", "", true,
       false, "rendered", true},
      {"a failed hardware run, its re-run stopped",
       hardware_fake(R"(*h264_nvenc*) )" + writes + R"(exit 1 ;;
  *) exec /bin/sleep 1000 ;;)"),
       "h264_nvenc", false, true, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    install(row.fake);
    std::filesystem::remove(file("renders.log"));
    auto folder = helpers_.work_dir() / "OutputVideos";
    auto output = folder / "clip_1.mp4";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    if (row.there_before) {
      std::ofstream(output) << "earlier";
    }
    auto future = test::start_command(
        app_, "execute_ffmpeg", args(request_json(fake_video(), output, row.encoder, row.preview)));
    if (row.stop) {
      ASSERT_TRUE(test::eventually([&] {
        return !running_ffmpeg_pids().empty() &&
               (row.encoder.empty() || test::read_file_lines(file("renders.log")).size() == 2);
      }));
      ASSERT_TRUE(stop_ffmpeg(app_).ok());
    }
    auto answer = test::answer_of(future);
    if (row.refused) {
      ASSERT_FALSE(answer.ok) << answer.value;
      EXPECT_EQ(answer.value,
                "Failed to place the output " + output.string() + ": " + *row.refused);
    } else {
      ASSERT_TRUE(answer.ok) << answer.value;
    }
    // A stopped job answers first and lets go of its staged output after, its scope with it.
    if (row.stop) {
      EXPECT_TRUE(test::eventually([] { return !jobs_running(); }));
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names,
              row.left ? std::vector<std::string>{"clip_1.mp4"} : std::vector<std::string>{});
    if (row.left) {
      EXPECT_EQ(test::read_file_text(output), *row.left);
    }
  }
}

// The answer of a job with an id is there for a page that lost the call: once the job has
// ended, and the same as the call's; null for an id no call named.
TEST_F(ffmpeg_runner, a_jobs_answer_is_kept_for_a_page_that_lost_its_call) {
  install(kRenders + R"(while [ ! -e "$(dirname "$0")/go" ]; do sleep 0.05; done
echo progress=end
exit 4
)");
  auto call = test::start_command(app_, "execute_ffmpeg", args(plain_request(), "job-kept"));
  ASSERT_TRUE(test::eventually([] { return !running_ffmpeg_pids().empty(); }));
  auto asked = test::start_command(app_, "ffmpeg_job_answer", {{"jobId", "job-kept"}});
  auto unknown_call = test::start_command(app_, "ffmpeg_job_answer", {{"jobId", "job-never"}});
  auto unknown = test::answer_of(unknown_call);
  EXPECT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.value, json(nullptr));
  EXPECT_NE(asked.wait_for(std::chrono::milliseconds(300)), std::future_status::ready)
      << "answered while the job ran";
  std::ofstream(file("go")) << "";
  auto answered = test::answer_of(call);
  auto kept = test::answer_of(asked);
  ASSERT_TRUE(answered.ok) << answered.value;
  EXPECT_EQ(answered.value["code"], 4);
  EXPECT_TRUE(kept.ok);
  EXPECT_EQ(kept.value, answered.value);

  // An error text is kept as such.
  auto refused = test::start_command(app_, "execute_ffmpeg", args(json::object(), "job-refused"));
  auto refused_answer = test::answer_of(refused);
  ASSERT_FALSE(refused_answer.ok);
  auto kept_refusal = test::start_command(app_, "ffmpeg_job_answer", {{"jobId", "job-refused"}});
  auto kept_refusal_answer = test::answer_of(kept_refusal);
  EXPECT_FALSE(kept_refusal_answer.ok);
  EXPECT_EQ(kept_refusal_answer.value, refused_answer.value);
}

// An output that names a file the job reads is refused before anything runs, however it is
// spelt: the staged name would keep ffmpeg from seeing it, and the finished render would take
// the input's place.
TEST_F(ffmpeg_runner, an_output_that_is_an_input_is_refused) {
  install(R"(echo started >> "$(dirname "$0")/calls.log"
for a; do out=${a#file:}; done
printf rendered > "$out"
echo progress=end
)");
  auto folder = helpers_.work_dir() / "media";
  std::filesystem::create_directories(folder / "music");
  std::filesystem::create_directory_symlink(folder, helpers_.work_dir() / "linked");
  const std::string source = (folder / "source.mp4").string();
  const std::string clip = (folder / "clip.mp4").string();
  const std::string song = (folder / "song.m4a").string();
  const std::string tune = (folder / "music" / "tune.m4a").string();
  const std::string mark = (folder / "mark.png").string();
  const std::string hard_link = (folder / "hard_link.mp4").string();
  std::ofstream(source) << "source";
  std::filesystem::create_hard_link(source, hard_link);
  // The request names `path` as the file of an option group that is switched on.
  auto option = [](std::string group, std::string flag, std::string key, std::string path) {
    return [=](json& r) { r["options"][group] = {{flag, true}, {key, path}}; };
  };
  struct Row {
    std::string name;
    std::string input;   // the file that the output names
    std::string output;  // how the output names it
    std::function<void(json&)> use;
  } rows[] = {
      {"the source", source, source, [](json&) {}},
      {"the source through a linked folder", source,
       (helpers_.work_dir() / "linked" / "source.mp4").string(), [](json&) {}},
      {"the source with dots in its path", source,
       (folder / "music" / ".." / "source.mp4").string(), [](json&) {}},
      {"the source under a second name (a hard link)", source, hard_link, [](json&) {}},
      {"the joined clip", clip, clip,
       option("videoConcatOptions", "enableConcat", "concatVideoPath", clip)},
      {"the music file", song, song,
       option("audioOptions", "addBackgroundMusic", "musicFile", song)},
      {"a file of the music folder", tune, tune,
       option("audioOptions", "addBackgroundMusic", "musicFile", (folder / "music").string())},
      {"the watermark", mark, mark,
       option("watermarkOptions", "mediaWatermark", "watermarkFile", mark)},
      {"the subtitle file", (folder / "words.srt").string(), (folder / "words.srt").string(),
       [&](json& r) {
         r["video"]["subtitleInfo"] = {{"path", (folder / "words.srt").string()}};
         r["options"]["subtitleOptions"] = {{"hardcodingSubtitle", true}};
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(file("calls.log"));
    std::ofstream(source) << "source";
    std::ofstream(row.input) << "input";
    json video = fake_video();
    video["path"] = source;
    json request = request_json(video, row.output);
    row.use(request);
    auto answer = test::call_command(command_table(), app_, "execute_ffmpeg", args(request));
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok) << answer->value;
    EXPECT_EQ(answer->value,
              fmt::format("The output {} is the same file as the input {}", row.output, row.input));
    EXPECT_EQ(test::read_file_text(row.input), "input");
    EXPECT_FALSE(std::filesystem::exists(file("calls.log")));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
  }
  // A music folder's file of another name, and an output beside the inputs, are rendered.
  json video = fake_video();
  video["path"] = source;
  json request = request_json(video, folder / "music" / "source_1.mp4");
  request["options"]["audioOptions"] = {{"addBackgroundMusic", true},
                                        {"musicFile", (folder / "music").string()}};
  auto answer = test::call_command(command_table(), app_, "execute_ffmpeg", args(request));
  ASSERT_TRUE(answer && answer->ok) << answer->value;
  EXPECT_EQ(answer->value["code"], 0);
  EXPECT_EQ(test::read_file_text(folder / "music" / "source_1.mp4"), "rendered");
}

// A job clears the staged files that jobs killed mid-way left in its output folder, whatever
// output they were for; a staged file still being written and other hidden files stay.
TEST_F(ffmpeg_runner, a_job_clears_the_abandoned_staged_files_of_its_folder) {
  install(R"(for a; do out=${a#file:}; done
printf rendered > "$out"
echo progress=end
)");
  auto folder = helpers_.work_dir() / "OutputVideos";
  std::filesystem::create_directories(folder);
  auto abandoned = test::abandoned_staged_files(
      {folder / "clip_1.mp4", folder / "clip_2 (2).mp4", folder / "notes.txt", folder / "plain"});
  ASSERT_EQ(abandoned.size(), 4u);
  auto writing = platform::StagedFile::create(folder / "other_1.mp4");
  ASSERT_TRUE(writing.ok()) << writing.error();
  std::ofstream(folder / ".hidden") << "kept";
  std::ofstream(folder / ".clip_1.mp4.part.mp4") << "kept";

  auto answer = test::call_command(command_table(), app_, "execute_ffmpeg",
                                   args(request_json(fake_video(), folder / "clip_3.mp4")));
  ASSERT_TRUE(answer && answer->ok) << answer->value;
  EXPECT_EQ(answer->value["code"], 0);
  EXPECT_EQ(test::folder_names(folder),
            (std::vector<std::string>{".clip_1.mp4.part.mp4", ".hidden",
                                      writing->path().filename().string(), "clip_3.mp4"}));
}

// A render records the folder the user chose before it stages its output there: what it leaves
// when the end of the program cuts it off is removed at the next start, by the writer lock, so
// a file that another writer still holds stays, and so do the finished outputs.
TEST_F(ffmpeg_runner, a_start_removes_what_renders_cut_off_left_in_a_chosen_folder) {
  test::TempDir chosen;
  std::filesystem::path work = helpers_.work_dir();
  std::filesystem::create_directories(work / "data");
  // ffmpeg renders only while its folder is on the record, as it must be when a kill comes.
  install(fmt::format(R"(for a; do out=${{a#file:}}; done
grep -qF '"{}"' '{}' || exit 3
printf rendered > "$out"
echo progress=end
)",
                      std::filesystem::canonical(chosen.path()).string(),
                      output_folders_path(work).string()));
  auto answer = test::call_command(command_table(), app_, "execute_ffmpeg",
                                   args(request_json(fake_video(), chosen.path() / "clip_1.mp4")));
  ASSERT_TRUE(answer && answer->ok) << answer->value;
  ASSERT_EQ(answer->value["code"], 0);
  // What the render of the next variant leaves when the program is killed mid-way.
  auto left = test::abandoned_staged_files({chosen.path() / "clip_2.mp4"});
  ASSERT_EQ(left.size(), 1u);
  auto writing = platform::StagedFile::create(chosen.path() / "clip_3.mp4");
  ASSERT_TRUE(writing.ok()) << writing.error();

  boost::asio::thread_pool pool(1);
  post_output_folder_sweeps(work, platform::this_process_mounts(), pool);
  pool.join();

  EXPECT_EQ(test::folder_names(chosen.path()),
            (std::vector<std::string>{writing->path().filename().string(), "clip_1.mp4"}));
  EXPECT_EQ(test::read_file_text(chosen.path() / "clip_1.mp4"), "rendered");
  // A folder swept is off the record until a render uses it again.
  EXPECT_EQ(recorded_output_folders(work), std::vector<std::filesystem::path>{});
}

// Once the program is ending no job starts, neither of a new batch nor a preview, and none
// leaves a staged file: the ending program waits only for the jobs that were running.
TEST_F(ffmpeg_runner, no_job_starts_once_the_program_is_ending) {
  test::in_fresh_process([&] {
    install(R"(echo started >> "$(dirname "$0")/calls.log"
echo progress=end
)");
    auto folder = helpers_.work_dir() / "OutputVideos";
    std::filesystem::create_directories(folder);
    end_all_work(app_);
    // The number that a batch started now is given.
    std::uint64_t batch = BATCH_TOKEN.load();
    struct Row {
      std::string name;
      json args;
      std::string encoder;
    } rows[] = {
        {"a job of a new batch",
         args(request_json(fake_video(), folder / "clip_1.mp4"), "job-1", batch), ""},
        {"a preview",
         args(request_json(fake_video(), folder / "preview_in.mp4", "cpu", true), std::nullopt),
         "cpu"},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      auto answer = test::call_command(command_table(), app_, "execute_ffmpeg", row.args);
      ASSERT_TRUE(answer && answer->ok) << answer->value;
      EXPECT_EQ(answer->value, stopped_answer(row.encoder));
    }
    EXPECT_FALSE(std::filesystem::exists(file("calls.log")));
    EXPECT_EQ(test::folder_names(folder), std::vector<std::string>{});
    EXPECT_FALSE(jobs_running());
  });
}

// Ending the program stops the running jobs, which count as running until each has removed
// its staged output.
TEST_F(ffmpeg_runner, ending_the_program_stops_the_jobs_and_waits_for_their_outputs) {
  test::in_fresh_process([&] {
    install(R"(for a; do out=$a; done
printf partial > "$out"
exec /bin/sleep 1000
)");
    auto folder = helpers_.work_dir() / "OutputVideos";
    std::filesystem::create_directories(folder);
    std::vector<std::future<test::Answer>> jobs;
    for (std::string name : {"clip_1.mp4", "clip_2.mp4"}) {
      jobs.push_back(test::start_command(app_, "execute_ffmpeg",
                                         args(request_json(fake_video(), folder / name), name)));
    }
    ASSERT_TRUE(test::eventually([&] { return running_ffmpeg_pids().size() == 2; }));
    EXPECT_TRUE(jobs_running());
    end_all_work(app_);
    for (auto& job : jobs) {
      auto answer = test::answer_of(job);
      ASSERT_TRUE(answer.ok) << answer.value;
      EXPECT_EQ(answer.value["stopped"], true);
    }
    EXPECT_TRUE(test::eventually([] { return !jobs_running(); }));
    EXPECT_EQ(test::folder_names(folder), std::vector<std::string>{});
  });
}

// How long a stopped job may take to answer while its folder holds what it asks: far above
// kStoppedProcessBound, for a loaded machine. What the tests hold is that the answer comes
// before the folder answers, which they let it do only after.
constexpr auto kStoppedAnswer = 10s;

// A stop while the output's folder holds every close: the job answers stopped without waiting
// for the folder. A killed process whose own close of its output waits does not end before the
// folder answers: its job answers without it, and the job's scope ends then; once the folder
// answers, the process is reaped and its staged output goes. A process that closed its output
// ends with the stop, and only the close of the job's staged file waits, after the answer, with
// the job's scope, so that the program's end waits for that removal.
TEST_F(ffmpeg_runner, a_stop_while_the_folder_holds_each_close_answers_at_once) {
  struct Row {
    std::string name;
    std::string after_writing;
    bool process_held;
  } rows[] = {
      {"a process that holds its output open", "", true},
      {"a process that closed its output", "exec 3>&-\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir backing;
    auto mounted = test::HeldFuse::mount(backing.path());
    if (!mounted) {
      GTEST_SKIP() << mounted.error();
    }
    test::HeldFuse& fuse = *mounted;
    std::filesystem::remove(file("written"));
    install(R"(for a; do out=${a#file:}; done
exec 3>"$out"
printf partial >&3
)" + row.after_writing +
            R"(touch "$(dirname "$0")/written"
exec /bin/sleep 1000
)");
    auto future = test::start_command(app_, "execute_ffmpeg",
                                      args(request_json(fake_video(), fuse.path() / "clip_1.mp4")));
    ASSERT_TRUE(test::eventually([&] {
      return std::filesystem::exists(file("written")) && running_ffmpeg_pids().size() == 1;
    }));
    auto pid = static_cast<pid_t>(running_ffmpeg_pids()[0]);
    fuse.hold_flush();
    ASSERT_TRUE(stop_ffmpeg(app_).ok());
    bool answered = future.wait_for(kStoppedAnswer) == std::future_status::ready;
    bool process_ended = test::process_ended(pid);
    bool scope_held = jobs_running();
    bool close_held = fuse.wait_held(test::kWorkBound);
    fuse.release();
    EXPECT_TRUE(answered) << "the stopped job waited for its folder";
    EXPECT_TRUE(close_held) << "no close waited on the folder";
    EXPECT_EQ(process_ended, !row.process_held);
    EXPECT_EQ(scope_held, !row.process_held);
    auto answer = test::answer_of(future);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["stopped"], true);
    // Reaped, not only ended.
    EXPECT_TRUE(test::eventually([&] { return !test::process_state(pid); }));
    EXPECT_TRUE(test::eventually([] { return running_ffmpeg_pids().empty(); }));
    EXPECT_TRUE(test::eventually([&] { return test::folder_names(backing.path()).empty(); }))
        << testing::PrintToString(test::folder_names(backing.path()));
    EXPECT_TRUE(test::eventually([] { return !jobs_running(); }));
  }
}

// The output's folder stops answering once the render has written it: the job fails with the
// folder's error once its step has waited the folder's bound, and a job into another folder
// renders meanwhile. Once the folder answers, the staged output goes.
TEST_F(ffmpeg_runner, a_folder_that_stops_answering_fails_only_its_job) {
  test::TempDir backing;
  auto mounted = test::HeldFuse::mount(backing.path());
  if (!mounted) {
    GTEST_SKIP() << mounted.error();
  }
  test::HeldFuse& fuse = *mounted;
  install(R"(dir=$(dirname "$0")
for a; do out=${a#file:}; done
printf rendered > "$out"
echo >> "$dir/written"
while [ ! -e "$dir/go" ]; do sleep 0.01; done
echo progress=end
)");
  auto held =
      test::start_command(app_, "execute_ffmpeg",
                          args(request_json(fake_video(), fuse.path() / "held_1.mp4"), "job-held"));
  auto local = helpers_.work_dir() / "OutputVideos";
  std::filesystem::create_directories(local);
  auto other = test::start_command(app_, "execute_ffmpeg",
                                   args(request_json(fake_video(), local / "clip_1.mp4")));
  // Both render before the folder stops answering: a process started while the program holds
  // a descriptor on that folder would wait in its close before it runs.
  ASSERT_TRUE(test::eventually([&] {
    return std::filesystem::exists(file("written")) &&
           test::read_file_text(file("written")).size() == 2;
  }));
  fuse.hold();
  std::ofstream(file("go")) << "";
  auto answer = test::answer_of(other);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["code"], 0);
  EXPECT_EQ(test::folder_names(local), std::vector<std::string>{"clip_1.mp4"});
  EXPECT_NE(held.wait_for(0s), std::future_status::ready) << "the held job answered";
  EXPECT_TRUE(fuse.wait_held(test::kWorkBound));
  bool answered = held.wait_for(test::kWorkBound) == std::future_status::ready;
  fuse.release();
  EXPECT_TRUE(answered) << "the job waited for its folder without bound";
  auto held_answer = test::answer_of(held);
  EXPECT_FALSE(held_answer.ok);
  EXPECT_EQ(held_answer.value, folder_not_answering(fuse.path()));
  EXPECT_TRUE(test::eventually([&] { return test::folder_names(backing.path()).empty(); }))
      << testing::PrintToString(test::folder_names(backing.path()));
}

// A fake ffmpeg whose test encodes hang, each recording its pid in tests.log after it started a
// grandchild in a new session (grandchild.pid), until encoders.pass exists; then they pass.
// Renders are recorded in renders.log.
const std::string kHangingProbe = R"sh(dir=$(dirname "$0")
case "$*" in *"-f null -"*)
  [ -e "$dir/encoders.pass" ] && exit 0
  setsid /bin/sleep 1000 &
  echo $! > "$dir/grandchild.tmp" && mv "$dir/grandchild.tmp" "$dir/grandchild.pid"
  echo $$ >> "$dir/tests.log"
  exec /bin/sleep 1000 ;;
esac
echo "$*" >> "$dir/renders.log"
for a; do out=${a#file:}; done
printf rendered > "$out"
echo progress=end
)sh";

// A job on "auto" waits for the encoder probe, whose test encodes hang. A stop, or the
// program's end, reaches the test encode at once: the job answers stopped, leaves no staged
// file, and no further candidate is tried. The cut-short probe stores nothing, so the next job
// probes again.
TEST_F(ffmpeg_runner, a_stop_during_the_encoder_probe_ends_its_test_encodes) {
  struct Row {
    std::string name;
    bool program_end;
  } rows[] = {{"a stop", false}, {"the program's end", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::in_fresh_process([&] {
      install(kHangingProbe);
      auto folder = helpers_.work_dir() / "OutputVideos";
      std::filesystem::create_directories(folder);
      auto output = folder / "clip_1.mp4";
      auto future = test::start_command(app_, "execute_ffmpeg",
                                        args(request_json(fake_video(), output, "auto")));
      ASSERT_TRUE(
          test::eventually([&] { return !test::read_file_text(file("tests.log")).empty(); }));
      pid_t test_encode = std::stoi(test::read_file_text(file("tests.log")));
      pid_t grandchild = std::stoi(test::read_file_text(file("grandchild.pid")));
      if (row.program_end) {
        end_all_work(app_);
      } else {
        ASSERT_TRUE(stop_ffmpeg(app_).ok());
      }
      bool answered = future.wait_for(10s) == std::future_status::ready;
      EXPECT_TRUE(answered) << "the stop did not reach the test encode";
      auto answer = test::answer_of(future);
      ASSERT_TRUE(answer.ok) << answer.value;
      EXPECT_EQ(answer.value, stopped_answer());
      EXPECT_TRUE(test::eventually([&] { return test::process_ended(test_encode); }));
      EXPECT_TRUE(test::eventually([&] { return test::process_ended(grandchild); }));
      EXPECT_EQ(test::read_file_lines(file("tests.log")).size(), 1u);
      EXPECT_TRUE(test::eventually([] { return !jobs_running(); }));
      EXPECT_EQ(test::folder_names(folder), std::vector<std::string>{});
      EXPECT_TRUE(running_ffmpeg_pids().empty());
      if (row.program_end) {
        return;
      }
      std::ofstream(file("encoders.pass")) << "";
      auto next = test::call_command(command_table(), app_, "execute_ffmpeg",
                                     args(request_json(fake_video(), output, "auto")));
      ASSERT_TRUE(next && next->ok) << next->value;
      EXPECT_EQ(next->value["encoder"], "h264_nvenc");
      EXPECT_EQ(test::read_file_text(output), "rendered");
    });
  }
}

// What a staged file held, and under which name, each time it was synced.
struct SyncSeen {
  std::string name;
  std::uintmax_t size = 0;
};
std::mutex syncs_mutex;
std::vector<SyncSeen> syncs_seen;

int record_sync(int fd) {
  std::error_code ignored;
  auto name = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), ignored);
  struct stat info {};
  ::fstat(fd, &info);
  {
    std::lock_guard lock(syncs_mutex);
    syncs_seen.push_back({name.filename().string(), static_cast<std::uintmax_t>(info.st_size)});
  }
  return ::fsync(fd);
}

// A finished render reaches the disk before it takes the output's place: its staged file is
// synced once ffmpeg has written it, while it still has its staged name; then the folder, which
// holds the output's new name.
TEST_F(ffmpeg_runner, a_finished_render_is_synced_before_it_is_placed) {
  install(R"(for a; do out=${a#file:}; done
printf rendered > "$out"
echo progress=end
)");
  platform::SyncStep before = platform::set_sync_step(record_sync);
  auto output = helpers_.work_dir() / "clip_1.mp4";
  auto answer = test::call_command(command_table(), app_, "execute_ffmpeg",
                                   args(request_json(fake_video(), output)));
  platform::set_sync_step(before);
  ASSERT_TRUE(answer && answer->ok) << answer->value;
  EXPECT_EQ(answer->value["code"], 0);
  EXPECT_EQ(test::read_file_text(output), "rendered");
  std::lock_guard lock(syncs_mutex);
  ASSERT_GE(syncs_seen.size(), 2u);
  const SyncSeen& render = syncs_seen[syncs_seen.size() - 2];
  EXPECT_TRUE(render.name.starts_with(".clip_1.mp4.")) << render.name;
  EXPECT_EQ(render.size, 8u);
  EXPECT_EQ(syncs_seen.back().name, helpers_.work_dir().filename().string());
}

int failing_sync(int) {
  errno = EIO;
  return -1;
}

// A render is placed only when it is whole. ffmpeg exits 0 after it failed to write the end of
// its output, and a helper may exit 0 having written nothing: such a job fails with the reason
// as the last part of its error text, counts a failure, and the output that was there before
// stays as it was, with no staged file beside it.
TEST_F(ffmpeg_runner, a_render_that_is_not_whole_fails_and_keeps_the_earlier_output) {
  const std::string out = "for a; do out=$a; done\n";
  struct Row {
    std::string name;
    std::string fake;
    std::string error;  // empty: the render is placed
    bool fail_sync = false;
  } rows[] = {
      {"exits 0 having written nothing", "echo progress=end\n",
       "Failed to write the output: the file is empty"},
      {"could not write the trailer", out + R"(printf partial > "$out"
echo "Error writing trailer of $out: No space left on device" >&2
echo "video:1kB audio:0kB subtitle:0kB other streams:0kB global headers:0kB" >&2
echo progress=end
)",
       "Failed to write the output: No space left on device"},
      {"could not write the trailer, for a reason that is not the folder's",
       out + R"(printf partial > "$out"
echo "Error writing trailer of $out: Invalid argument" >&2
echo progress=end
)",
       "Failed to write the output: Invalid argument"},
      {"could not close the file, after a line of statistics", out + R"(printf partial > "$out"
printf 'frame=1 size=0kB\rError closing file %s: Input/output error\n' "$out" >&2
echo "[libx264 @ 0x55] kb/s:40.70" >&2
)",
       "Failed to write the output: Input/output error"},
      {"could not write the trailer, in the prefixed form of ffmpeg 6.1",
       out + R"(printf partial > "$out"
echo "[out#0/mp4 @ 0x55d0c8e0] Error writing trailer: No space left on device" >&2
echo progress=end
)",
       "Failed to write the output: No space left on device"},
      {"could not close the file, in the prefixed form of ffmpeg 6.1",
       out + R"(printf partial > "$out"
echo "[out#0/mp4 @ 0x55d0c8e0] Error closing file: Input/output error" >&2
echo progress=end
)",
       "Failed to write the output: Input/output error"},
      {"removed its output", out + R"(rm "$out"
)",
       "Failed to write the output: No such file or directory"},
      {"put another file in its output's place", out + R"(printf rendered > "$out.new"
mv "$out.new" "$out"
)",
       "Failed to write the output: the file was replaced"},
      {"wrote a file that could not be synced", out + R"(printf rendered > "$out"
)",
       "Failed to write the output: Input/output error", true},
      {"a source's metadata that reads like an error", out + R"(printf rendered > "$out"
echo "    title           : Error writing trailer of x: No space left on device" >&2
)",
       ""},
  };
  auto folder = helpers_.work_dir() / "OutputVideos";
  auto output = folder / "clip_1.mp4";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    install(row.fake);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // A variant is placed only where no other is.
    if (!row.error.empty()) {
      std::ofstream(output) << "earlier";
    }
    auto failures_before = failures_now("generate").count;
    platform::SyncStep before = platform::set_sync_step(row.fail_sync ? failing_sync : ::fsync);
    auto answer = test::call_command(command_table(), app_, "execute_ffmpeg",
                                     args(request_json(fake_video(), output)));
    platform::set_sync_step(before);
    ASSERT_TRUE(answer);
    EXPECT_EQ(test::folder_names(folder), std::vector<std::string>{"clip_1.mp4"});
    if (row.error.empty()) {
      EXPECT_TRUE(answer->ok) << answer->value;
      EXPECT_EQ(test::read_file_text(output), "rendered");
      continue;
    }
    EXPECT_FALSE(answer->ok) << answer->value;
    EXPECT_EQ(answer->value, row.error);
    EXPECT_EQ(test::read_file_text(output), "earlier");
    EXPECT_EQ(failures_now("generate").count, failures_before + 1);
    EXPECT_NE(test::log_line_with(log_.text(), row.error).find("] ERROR ["), std::string::npos);
  }
}

// A finished render that cannot take the output's place (a folder already has its name) fails
// the job, a variant's and a preview's alike; the folder stays, and nothing staged is left
// beside it.
TEST_F(ffmpeg_runner, a_render_that_cannot_be_placed_fails) {
  install(kRenders + "echo progress=end\n");
  struct Row {
    bool preview;
    std::string reason;
  } rows[] = {{false, "File exists"}, {true, "Is a directory"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    auto folder = helpers_.work_dir() / "OutputVideos";
    auto output = folder / "clip_1.mp4";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(output / "inside");
    auto request = request_json(fake_video(), output, "", row.preview);
    auto answer = test::call_command(
        command_table(), app_, "execute_ffmpeg",
        row.preview ? args(std::move(request), std::nullopt) : args(std::move(request)));
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok) << answer->value;
    EXPECT_EQ(answer->value,
              fmt::format("Failed to place the output {}: {}", output.string(), row.reason));
    EXPECT_TRUE(std::filesystem::is_directory(output / "inside"));
    EXPECT_EQ(test::folder_names(folder), std::vector<std::string>{"clip_1.mp4"});
  }
}

// h264_nvenc passes its test encode, then exits 0 from every render having written nothing:
// each such run counts against it and is re-run on libx264, so every job places its output,
// and after the third failure in a row nvenc is no longer chosen.
TEST_F(ffmpeg_runner, a_hardware_encoder_that_writes_nothing_falls_back_and_is_excluded) {
  install(nvenc_then_cpu_helper("echo progress=end; exit 0"));
  auto folder = helpers_.work_dir() / "OutputVideos";
  std::filesystem::create_directories(folder);
  auto failures_before = failures_now("generate");
  std::vector<std::string> placed;
  for (int job = 1; job <= 4; ++job) {
    SCOPED_TRACE(job);
    std::string name = fmt::format("clip_{}.mp4", job);
    auto answer = test::call_command(command_table(), app_, "execute_ffmpeg",
                                     args(request_json(fake_video(), folder / name, "auto")));
    ASSERT_TRUE(answer && answer->ok) << answer->value;
    EXPECT_EQ(answer->value["code"], 0);
    EXPECT_EQ(answer->value["encoder"], "libx264");
    EXPECT_EQ(test::read_file_text(folder / name), "rendered");
    placed.push_back(name);
  }
  EXPECT_EQ(test::folder_names(folder), placed);
  auto renders = test::read_file_lines(file("renders.log"));
  ASSERT_EQ(renders.size(), 7u);
  EXPECT_EQ(renders[6].find("h264_nvenc"), std::string::npos) << renders[6];
  EXPECT_EQ(encoder_failure_count("h264_nvenc"), 3u);
  // One failure row for each empty hardware run, none a re-run.
  EXPECT_EQ(failures_now("generate"),
            (FailureCounts{failures_before.count + 3, failures_before.retries}));
  EXPECT_NE(test::log_line_with(log_.text(),
                                "Encoder h264_nvenc failed 3 times in a row; using the CPU encoder")
                .find("] WARN ["),
            std::string::npos);
}

// A hardware run whose disk failed is not re-run and counts nothing against the encoder: the
// job fails with the disk's reason, whatever the folder's name holds, and the earlier output
// stays.
TEST_F(ffmpeg_runner, a_disk_failure_with_a_hardware_encoder_is_not_rerun) {
  const std::string writes = "for a; do out=$a; done\nprintf partial > \"$out\"\n";
  struct Row {
    std::string name;
    std::string render;
    std::string error;
    bool fail_sync = false;
  } rows[] = {
      {"no space for the trailer",
       writes + R"(echo "Error writing trailer of $out: No space left on device" >&2)",
       "Failed to write the output: No space left on device"},
      {"a close error", writes + R"(echo "Error closing file $out: Input/output error" >&2)",
       "Failed to write the output: Input/output error"},
      {"a file past the folder's size limit",
       writes + R"(echo "Error writing trailer of $out: File too large" >&2)",
       "Failed to write the output: File too large"},
      {"a sync error", writes, "Failed to write the output: Input/output error", true},
  };
  auto folder = helpers_.work_dir() / "Clips: 2024";
  auto output = folder / "clip_1.mp4";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    install(hardware_fake("*h264_nvenc*) " + row.render + "\n    echo progress=end; exit 0 ;;"));
    std::filesystem::remove(file("renders.log"));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::ofstream(output) << "earlier";
    platform::SyncStep before = platform::set_sync_step(row.fail_sync ? failing_sync : ::fsync);
    auto answer = test::call_command(command_table(), app_, "execute_ffmpeg",
                                     args(request_json(fake_video(), output, "h264_nvenc")));
    platform::set_sync_step(before);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok) << answer->value;
    EXPECT_EQ(answer->value, row.error);
    EXPECT_EQ(test::read_file_lines(file("renders.log")).size(), 1u);
    EXPECT_EQ(encoder_failure_count("h264_nvenc"), 0u);
    EXPECT_EQ(test::folder_names(folder), std::vector<std::string>{"clip_1.mp4"});
    EXPECT_EQ(test::read_file_text(output), "earlier");
  }
}

// A hardware run that ends with an error because the output's file system refused it is the
// folder's failure: no re-run on the CPU, nothing counted against the encoder, whatever the
// folder's name holds. An encoder's own failure, a missing device's and an input's are still
// re-run.
TEST_F(ffmpeg_runner, a_write_error_of_the_output_under_a_hardware_encoder_is_not_rerun) {
  const std::string out = "for a; do out=${a#file:}; done\n";
  struct Row {
    std::string name;
    std::string render;
    std::string reason;  // empty: not the folder's failure, re-run on the CPU
  } rows[] = {
      {"a file size limit, met by ffmpeg itself", out + R"sh((trap '' XFSZ; ulimit -f 0
exec /usr/bin/ffmpeg -nostdin -y -f lavfi -i testsrc=s=64x48:r=5:d=1 -c:v libx264 "file:$out"))sh",
       "File too large"},
      {"no space for the header",
       R"sh(echo "Could not write header for output file #0 (incorrect codec parameters ?): No space left on device" >&2
echo "Conversion failed!" >&2)sh",
       "No space left on device"},
      {"a quota while muxing",
       R"sh(echo "[vost#0:0/h264_nvenc @ 0x55d0c8e0] Error submitting a packet to the muxer: Disk quota exceeded" >&2
echo "[out#0/mp4 @ 0x55d0c900] Error muxing a packet" >&2)sh",
       "Disk quota exceeded"},
      {"a folder whose server went away",
       R"sh(echo "av_interleaved_write_frame(): Transport endpoint is not connected" >&2)sh",
       "Transport endpoint is not connected"},
      {"a stale handle while muxing",
       R"sh(echo "Error submitting a packet to the muxer: Stale file handle" >&2)sh",
       "Stale file handle"},
      {"a read-only file system at the open", out + R"sh(echo "$out: Read-only file system" >&2)sh",
       "Read-only file system"},
      {"a refused open, in the prefixed form of ffmpeg 6.1", out + R"sh(
echo "[out#0/mp4 @ 0x55d0c8e0] Error opening output $out: Permission denied" >&2
echo "Error opening output files: Permission denied" >&2)sh",
       "Permission denied"},
      {"the encoder's own failure",
       R"sh(echo "[h264_nvenc @ 0x55] OpenEncodeSessionEx failed: out of memory (10)" >&2
echo "Error initializing output stream 0:0 -- Error while opening encoder for output stream #0:0 - maybe incorrect parameters such as bit_rate, rate, width or height" >&2)sh",
       ""},
      {"a read error of the input",
       R"sh(echo "Error while decoding stream #0:0: Input/output error" >&2)sh", ""},
      {"a device that is not there, at the output's open",
       R"sh(echo "Error opening output files: No such device or address" >&2)sh", ""},
  };
  auto folder = helpers_.work_dir() / "Clips: 2024";
  std::filesystem::create_directories(folder);
  auto output = folder / "clip_1.mp4";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    install(hardware_fake("*h264_nvenc*) " + row.render + "\n    exit 1 ;;"));
    std::filesystem::remove(file("renders.log"));
    std::filesystem::remove(output);
    update_encoder_failures("h264_nvenc", true);
    auto answer = test::call_command(command_table(), app_, "execute_ffmpeg",
                                     args(request_json(fake_video(), output, "h264_nvenc")));
    ASSERT_TRUE(answer);
    bool rerun = row.reason.empty();
    if (rerun) {
      ASSERT_TRUE(answer->ok) << answer->value;
      EXPECT_EQ(answer->value["encoder"], "libx264");
      EXPECT_EQ(answer->value["code"], 0);
    } else {
      EXPECT_FALSE(answer->ok) << answer->value;
      EXPECT_EQ(answer->value, "Failed to write the output: " + row.reason);
    }
    EXPECT_EQ(test::read_file_lines(file("renders.log")).size(), rerun ? 2u : 1u);
    EXPECT_EQ(encoder_failure_count("h264_nvenc"), rerun ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(output), rerun);
  }
  update_encoder_failures("h264_nvenc", true);
}

int lock_unavailable(int, int) {
  errno = ENOLCK;
  return -1;
}

// Into a folder whose file system gives no locks a job still renders, and leaves nothing but
// its output.
TEST_F(ffmpeg_runner, a_folder_without_locks_gets_its_render) {
  install(kRenders + "echo progress=end\n");
  auto folder = helpers_.work_dir() / "OutputVideos";
  std::filesystem::create_directories(folder);
  platform::LockStep before = platform::set_lock_step(lock_unavailable);
  auto answer = test::call_command(command_table(), app_, "execute_ffmpeg",
                                   args(request_json(fake_video(), folder / "clip_1.mp4")));
  platform::set_lock_step(before);
  ASSERT_TRUE(answer && answer->ok) << answer->value;
  EXPECT_EQ(answer->value["code"], 0);
  EXPECT_EQ(test::folder_names(folder), std::vector<std::string>{"clip_1.mp4"});
  EXPECT_EQ(test::read_file_text(folder / "clip_1.mp4"), "rendered");
}

// The state of each process when its job took it out of the registry: none once reaped.
std::mutex released_mutex;
std::map<std::uint32_t, std::optional<char>> released_states;

void record_release(std::uint32_t pid) {
  std::lock_guard lock(released_mutex);
  released_states[pid] = test::process_state(static_cast<pid_t>(pid));
}

// A job takes its process out of the registry before it reaps it, however the process ended:
// until the reaping its id names no other process, so a stop in between cannot reach one
// that reuses the id.
TEST_F(ffmpeg_runner, a_job_deregisters_its_process_before_reaping_it) {
  const std::string leader = R"(echo $$ > "$(dirname "$0")/pid.tmp"
mv "$(dirname "$0")/pid.tmp" "$(dirname "$0")/leader.pid"
)";
  struct Row {
    std::string name;
    std::string fake;
    bool stop;
  } rows[] = {
      {"succeeded", leader + kRenders + "echo progress=end\n", false},
      {"failed", leader + "exit 3\n", false},
      {"stopped", leader + "exec /bin/sleep 1000\n", true},
  };
  struct Listening {
    PidReleaseListener before = set_pid_release_listener(record_release);
    ~Listening() { set_pid_release_listener(before); }
  } listening;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(file("leader.pid"));
    install(row.fake);
    auto future = test::start_command(app_, "execute_ffmpeg", args(plain_request()));
    if (row.stop) {
      ASSERT_TRUE(test::eventually([&] {
        return std::filesystem::exists(file("leader.pid")) && !running_ffmpeg_pids().empty();
      }));
      ASSERT_TRUE(stop_ffmpeg(app_).ok());
    }
    auto answer = test::answer_of(future);
    ASSERT_TRUE(answer.ok) << answer.value;
    auto pid = static_cast<std::uint32_t>(std::stoi(test::read_file_text(file("leader.pid"))));
    std::lock_guard lock(released_mutex);
    ASSERT_TRUE(released_states.contains(pid));
    EXPECT_EQ(released_states[pid], std::optional<char>('Z'));
  }
}

// Debian's ffmpeg and ffprobe in the work folder, on clips made for the test.
class ffmpeg_runner_real : public ffmpeg_runner {
 protected:
  void SetUp() override {
    helpers_.link_system("ffmpeg");
    helpers_.link_system("ffprobe");
  }
  // The page's record of the source: what probe_video answered for it.
  json probed(const std::filesystem::path& file) {
    auto answer = test::call_command(command_table(), app_, "probe_video",
                                     json{{"filePath", file.string()}, {"fileName", "clip"}});
    EXPECT_TRUE(answer && answer->ok && answer->value["corrupted"] == false) << answer->value;
    return answer->value;
  }
};

TEST_F(ffmpeg_runner_real, renders_a_playable_variant_with_progress) {
  auto source = helpers_.work_dir() / "source.mp4";
  test::make_clip(source, 2);
  auto output = helpers_.work_dir() / "OutputVideos" / "source_1.mp4";
  std::filesystem::create_directories(output.parent_path());

  auto future = test::start_command(app_, "execute_ffmpeg",
                                    args(request_json(probed(source), output), "job-real"));
  auto answer = test::answer_of(future);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["code"], 0) << answer.value["stderr"];
  EXPECT_EQ(answer.value["stopped"], false);
  EXPECT_EQ(answer.value["encoder"], "libx264");

  auto events = app_.events();
  ASSERT_FALSE(events.empty());
  double previous = 0;
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "FFMPEG_PROGRESS");
    EXPECT_EQ(payload["jobId"], "job-real");
    double progress = payload["progress"];
    EXPECT_GE(progress, previous);
    EXPECT_LE(progress, 1.0);
    previous = progress;
  }
  EXPECT_EQ(events.back().second["progress"], 1.0);

  json rendered = probed(output);
  ASSERT_FALSE(rendered["streams"].empty());
  EXPECT_EQ(rendered["streams"][0]["codec_type"], "video");
  EXPECT_EQ(rendered["streams"][0]["codec_name"], "h264");

  // A preview sends no job id and so emits nothing.
  auto preview = helpers_.work_dir() / "preview_source.mp4";
  future =
      test::start_command(app_, "execute_ffmpeg",
                          args(request_json(probed(source), preview, "cpu", true), std::nullopt));
  answer = test::answer_of(future);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["code"], 0);
  EXPECT_EQ(app_.events().size(), events.size());
  EXPECT_FALSE(probed(preview)["streams"].empty());
}

// A render onto a full disk: ffmpeg reports that it could not write the end of its file and
// still exits 0. The job fails naming the reason, its staged file goes, and the output that was
// there before stays byte for byte.
// Set in a run of the test program that was started with descriptors 0 to 2 closed.
constexpr const char* kClosedStart = "ZC_TEST_STARTED_WITHOUT_STANDARD_DESCRIPTORS";

// The test's work in that run: descriptors 0 to 2 are open, and a clip probes valid and renders
// into an output that is whole and holds no log line, while error lines go to the log and its
// copy on standard error.
void probe_and_render_with_standard_descriptors_closed_at_start(
    const std::function<json(const std::filesystem::path&)>& probed, AppHandle& app,
    const std::filesystem::path& folder) {
  // Before anything of the test opened a file, the three were opened on the null device.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec), "/dev/null")
        << fd;
  }
  auto source = folder / "source.mp4";
  test::make_clip(source, 3);
  auto output = folder / "out.mp4";
  auto future = test::start_command(
      app, "execute_ffmpeg",
      json{{"requestData", request_json(probed(source), output)}, {"jobId", "job-1"}});
  constexpr std::string_view kTarget = "zephyr_cast::test";
  const std::string marker = "an error line beside a render";
  while (future.wait_for(10ms) != std::future_status::ready) {
    log_write(LogLevel::error, kTarget, nullptr, 0, marker);
  }
  auto answer = test::answer_of(future);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["code"], 0) << answer.value["stderr"];
  EXPECT_EQ(test::read_file_text(output).find(marker), std::string::npos);
  json rendered = probed(output);
  ASSERT_TRUE(rendered["streams"].is_array() && !rendered["streams"].empty()) << rendered;
  EXPECT_EQ(rendered["streams"][0]["codec_name"], "h264");
}

// Some launchers start a program with descriptors 0 to 2 closed. The test starts itself so and
// reads the outcome from the report that run writes.
TEST_F(ffmpeg_runner_real, a_program_started_without_standard_descriptors_probes_and_renders) {
  if (std::getenv(kClosedStart) != nullptr) {
    probe_and_render_with_standard_descriptors_closed_at_start(
        [&](const std::filesystem::path& file) { return probed(file); }, app_, helpers_.work_dir());
    return;
  }
  test::TempDir dir;
  std::string report = (dir.path() / "report.xml").string();
  std::string filter =
      "--gtest_filter=ffmpeg_runner_real."
      "a_program_started_without_standard_descriptors_probes_and_renders";
  std::string output = "--gtest_output=xml:" + report;
  std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv = {program.data(), filter.data(), output.data(), nullptr};
  pid_t run = ::fork();
  if (run == 0) {
    ::setenv(kClosedStart, "1", 1);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
      ::close(fd);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ASSERT_GT(run, 0);
  int status = 0;
  while (::waitpid(run, &status, 0) < 0 && errno == EINTR) {
  }
  std::string xml = test::read_file_text(report);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << xml;
  EXPECT_NE(xml.find("tests=\"1\""), std::string::npos) << xml;
  EXPECT_EQ(xml.find("<failure"), std::string::npos) << xml;
}

TEST_F(ffmpeg_runner_real, a_render_onto_a_full_disk_fails_and_keeps_the_earlier_output) {
  // Two pages: the earlier output takes one, the render finds one free.
  test::SmallDisk disk(8 * 1024);
  if (!disk.mounted()) {
    GTEST_SKIP() << disk.failure();
  }
  auto source = helpers_.work_dir() / "source.mp4";
  test::make_media(source, {"-f", "lavfi", "-i", "testsrc=s=320x240:r=25:d=3", "-c:v", "libx264",
                            "-preset", "ultrafast"});
  auto output = disk.path() / "out.mp4";
  const std::string earlier = "an earlier render\n";
  std::ofstream(output) << earlier;
  auto failures_before = failures_now("generate").count;
  auto answer = test::call_command(command_table(), app_, "execute_ffmpeg",
                                   args(request_json(probed(source), output)));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok) << answer->value;
  EXPECT_EQ(answer->value, "Failed to write the output: No space left on device");
  EXPECT_EQ(test::folder_names(disk.path()), std::vector<std::string>{"out.mp4"});
  EXPECT_TRUE(test::read_file_text(output) == earlier) << "the earlier output was replaced";
  EXPECT_EQ(failures_now("generate").count, failures_before + 1);
}

TEST_F(ffmpeg_runner_real, stop_mid_render) {
  auto source = helpers_.work_dir() / "long.mp4";
  test::make_media(source, {"-f", "lavfi", "-i", "color=c=gray:s=160x120:r=25:d=600", "-c:v",
                            "libx264", "-preset", "ultrafast"});
  auto future = test::start_command(
      app_, "execute_ffmpeg",
      args(request_json(probed(source), helpers_.work_dir() / "long_1.mp4"), "job-long"));
  ASSERT_TRUE(test::eventually([&] { return !app_.events().empty(); }));
  auto pids = running_ffmpeg_pids();
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_TRUE(stop_ffmpeg(app_).ok());
  auto answer = test::answer_of(future);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["code"], 128 + SIGKILL);
  EXPECT_EQ(answer.value["stopped"], true);
  EXPECT_TRUE(test::process_ended(static_cast<pid_t>(pids[0])));
  EXPECT_TRUE(running_ffmpeg_pids().empty());
}

TEST_F(ffmpeg_runner, encoder_failure_counts) {
  const std::string name = "h264_test_counts";
  update_encoder_failures(name, false);
  update_encoder_failures(name, false);
  EXPECT_EQ(encoder_failure_count(name), 2u);
  update_encoder_failures(name, true);
  EXPECT_EQ(encoder_failure_count(name), 0u);
  for (int i = 0; i < 5; ++i) {
    update_encoder_failures(name, false);
  }
  EXPECT_EQ(encoder_failure_count(name), 5u);
}

// Eight threads count failures of one encoder at once: every failure is counted.
TEST_F(ffmpeg_runner, encoder_failure_counts_from_many_threads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 4000;
  const std::string name = "h264_test_threads";
  test::run_at_once(kThreads, kPerThread, [&] { update_encoder_failures(name, false); });
  EXPECT_EQ(encoder_failure_count(name), std::uint32_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace zc
