#include "support/media_fixtures.h"

#include <stdexcept>

#include "platform/process.h"
#include "support/run_on_runtime.h"

namespace zc::test {

void make_media(const std::filesystem::path& file, const std::vector<std::string>& arguments) {
  std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "error"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  args.push_back(file.string());
  auto run = [](std::vector<std::string> args) -> boost::asio::awaitable<Result<int>> {
    auto child = platform::spawn_process("/usr/bin/ffmpeg", args, platform::OnDrop::kill_tree);
    if (!child) {
      co_return std::move(child).take_error();
    }
    auto output = co_await platform::collect_output(*child);
    if (!output) {
      co_return std::move(output).take_error();
    }
    if (output->code != 0) {
      co_return error_text(output->err);
    }
    co_return 0;
  };
  auto done = run_on_runtime(run(std::move(args)));
  if (!done) {
    throw std::runtime_error("ffmpeg failed to make " + file.string() + ": " + done.error());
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
