#include "support/media_fixtures.h"

#include <stdexcept>

#include "support/run_program.h"

namespace zc::test {

void make_media(const std::filesystem::path& file, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-y", "-hide_banner", "-loglevel", "error"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back(file.string());
  ProgramRun run = run_program(argv);
  if (run.exit_code != 0) {
    throw std::runtime_error("ffmpeg failed to make " + file.string() + ": " + run.err);
  }
}

void make_clip(const std::filesystem::path& file, double seconds) {
  std::string length = std::to_string(seconds);
  make_media(
      file, {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=" + length, "-f", "lavfi",
             "-i", "sine=frequency=440:sample_rate=44100:duration=" + length, "-c:v", "libx264",
             "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

}  // namespace zc::test
