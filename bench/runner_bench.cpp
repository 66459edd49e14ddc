// Benchmarks of the job runner with the system's ffmpeg, on a clip made for the run:
//   1. one job through execute_ffmpeg against the very same argument list run directly, with
//      its output thrown away, as a ratio of wall times;
//   2. a batch of 8 jobs run 1, 2, 4 and 8 at a time: wall time and the CPU use of ffmpeg.
// Usage: zc_bench_runner [clip seconds (10)] [pairs for benchmark 1 (3)]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_home.h"
#include "engine/ffmpeg_batch.h"
#include "support/fake_app_handle.h"
#include "support/helper_programs.h"
#include "support/media_fixtures.h"
#include "support/pending_call.h"

extern char** environ;

namespace {

using namespace zc;
using Clock = std::chrono::steady_clock;
using json = zc::json;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// User and system CPU time of this process (RUSAGE_SELF) or of its reaped children.
double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs the program as a shell would with its output sent to the null device.
int run_directly(const std::string& program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> read_nul_separated(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> items;
  std::size_t begin = 0;
  for (auto end = text.find('\0'); end != std::string::npos; end = text.find('\0', begin)) {
    items.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return items;
}

json request_for(const json& video, const std::filesystem::path& output) {
  return {{"video", video},
          {"isPreview", false},
          {"outputPath", output.string()},
          {"encoder", "cpu"},
          {"options",
           {{"videoEffectsOptions", {{"videoFadeEffect", true}}},
            {"videoSpeedOptions", {{"adjustSpeed", true}}},
            {"metadataOptions", {{"metadataMode", "remove"}}}}}};
}

test::Answer render(test::FakeAppHandle& app, const json& video,
                    const std::filesystem::path& output, const std::string& job_id) {
  auto future = test::start_command(
      app, "execute_ffmpeg", {{"requestData", request_for(video, output)}, {"jobId", job_id}});
  test::Answer answer = test::answer_of(future);
  if (!answer.ok || answer.value["code"] != 0) {
    throw std::runtime_error("render failed: " + answer.value.dump());
  }
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  double clip_seconds = argc > 1 ? std::atof(argv[1]) : 10;
  int pairs = argc > 2 ? std::atoi(argv[2]) : 3;

  bench::BenchHome home;
  test::HelperPrograms& helpers = home.helpers();
  helpers.link_system("ffprobe");
  // Records the arguments it is given, then becomes the system's ffmpeg.
  helpers.write_script("ffmpeg", R"(printf '%s\0' "$@" > "$(dirname "$0")/last_args"
exec /usr/bin/ffmpeg "$@"
)");
  test::FakeAppHandle app(helpers.work_dir());

  auto source = helpers.work_dir() / "source.mp4";
  std::string length = fmt::format("{}", clip_seconds);
  test::make_media(
      source, {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=" + length, "-f",
               "lavfi", "-i", "sine=frequency=440:duration=" + length, "-c:v", "libx264", "-preset",
               "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
  auto probe = test::call_command(command_table(), app, "probe_video",
                                  json{{"filePath", source.string()}, {"fileName", "source.mp4"}});
  json video = probe->value;
  unsigned cores = std::thread::hardware_concurrency();
  fmt::print("clip: {} s, 640x360 at 25 fps with sound; {} cores\n\n", clip_seconds, cores);

  fmt::print("1. execute_ffmpeg against the same arguments run directly\n");
  render(app, video, helpers.work_dir() / "warm_up.mp4", "warm-up");
  std::vector<double> ratios;
  for (int pair = 0; pair < pairs; ++pair) {
    auto output = helpers.work_dir() / fmt::format("one_{}.mp4", pair);
    std::size_t events_before = app.events().size();
    double children_before = cpu_seconds(RUSAGE_CHILDREN);
    double self_before = cpu_seconds(RUSAGE_SELF);
    auto start = Clock::now();
    render(app, video, output, "bench");
    double ours = seconds_since(start);
    double ours_cpu = cpu_seconds(RUSAGE_CHILDREN) - children_before;
    double back_end_cpu = cpu_seconds(RUSAGE_SELF) - self_before;
    auto args = read_nul_separated(helpers.bin_dir() / "last_args");
    children_before = cpu_seconds(RUSAGE_CHILDREN);
    start = Clock::now();
    if (run_directly((helpers.bin_dir() / "ffmpeg").string(), args) != 0) {
      throw std::runtime_error("the direct run failed");
    }
    double direct = seconds_since(start);
    double direct_cpu = cpu_seconds(RUSAGE_CHILDREN) - children_before;
    ratios.push_back(ours / direct);
    fmt::print(
        "  pair {}: wall ours {:.3f} s, direct {:.3f} s, ratio {:.4f}; ffmpeg CPU ours {:.2f} s, "
        "direct {:.2f} s; back end CPU {:.3f} s; {} progress events\n",
        pair + 1, ours, direct, ours / direct, ours_cpu, direct_cpu, back_end_cpu,
        app.events().size() - events_before);
  }
  std::sort(ratios.begin(), ratios.end());
  fmt::print("  median ratio {:.4f} (target at most 1.02)\n\n", ratios[ratios.size() / 2]);

  // The batch runs on the system's ffmpeg itself.
  std::filesystem::remove(helpers.bin_dir() / "ffmpeg");
  helpers.link_system("ffmpeg");
  fmt::print("2. a batch of 8 jobs\n");
  constexpr int kJobs = 8;
  double serial_wall = 0;
  for (int parallel : {1, 2, 4, 8}) {
    std::atomic<int> next{0};
    double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < parallel; ++w) {
      workers.emplace_back([&, w] {
        for (int job = next++; job < kJobs; job = next++) {
          render(app, video, helpers.work_dir() / fmt::format("batch_{}_{}.mp4", parallel, job),
                 fmt::format("job-{}", job));
        }
      });
    }
    for (auto& worker : workers) {
      worker.join();
    }
    double wall = seconds_since(start);
    double cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
    if (parallel == 1) {
      serial_wall = wall;
    }
    fmt::print(
        "  {} at a time: wall {:.2f} s ({:.2f}x of one at a time), ffmpeg CPU {:.1f} s, "
        "{:.2f} cores busy, {:.0f}% of the machine\n",
        parallel, wall, serial_wall / wall, cpu, cpu / wall, 100 * cpu / (wall * cores));
  }
  return 0;
}
