// Benchmarks of how the job runner reads what ffmpeg writes, with a script in place of ffmpeg:
//   1. one progress line of 8, 16 and 32 MiB: wall time of the job;
//   2. 256 MiB of error output from a failing job: wall time and the growth of this process's
//      peak resident memory.
// Usage: zc_bench_runner_output

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "bench_home.h"
#include "support/fake_app_handle.h"
#include "support/helper_programs.h"
#include "support/pending_call.h"

namespace {

using namespace zc;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

double peak_resident_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

// Runs one job against the script and answers its wall time in seconds.
double run_job(test::FakeAppHandle& app, const std::filesystem::path& work) {
  json request = {
      {"video",
       {{"path", "/nonexistent/in.mp4"},
        {"streams",
         json::array({{{"codec_type", "video"}, {"coded_width", 64}, {"coded_height", 48}}})},
        {"format", {{"duration", "1.0"}}}}},
      {"outputPath", (work / "out.mp4").string()},
      {"options", json::object()}};
  auto start = Clock::now();
  auto future =
      test::start_command(app, "execute_ffmpeg", {{"requestData", request}, {"jobId", "bench"}});
  test::Answer answer = test::answer_of(future);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!answer.ok) {
    throw std::runtime_error("job failed: " + answer.value.dump());
  }
  return seconds;
}

}  // namespace

int main() {
  bench::BenchHome home;
  test::HelperPrograms& helpers = home.helpers();
  test::FakeAppHandle app(helpers.work_dir());

  fmt::print("1. one progress line of a size\n");
  for (int mib : {8, 16, 32}) {
    helpers.write_script("ffmpeg", fmt::format(R"(head -c {} /dev/zero | tr '\0' x
printf '\nprogress=end\n'
)",
                                               mib << 20));
    fmt::print("  {:2} MiB: {:.3f} s\n", mib, run_job(app, helpers.work_dir()));
  }

  fmt::print("2. 256 MiB of error output from a failing job\n");
  helpers.write_script("ffmpeg", R"(head -c 268435456 /dev/zero | tr '\0' e >&2
exit 1
)");
  double before = peak_resident_mib();
  double seconds = run_job(app, helpers.work_dir());
  fmt::print("  {:.3f} s; peak resident memory {:.0f} MiB before, {:.0f} MiB after\n", seconds,
             before, peak_resident_mib());
  return 0;
}
