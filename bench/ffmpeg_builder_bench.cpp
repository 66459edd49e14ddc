// How long building one command line takes for a request with every option on. Each benchmark
// builds once before timing; a refused request fails the benchmark and the program.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "bench_main.h"
#include "engine/ffmpeg_builder.h"

namespace {

namespace fs = std::filesystem;

zc::PrepareFFmpegRequest full_request(const std::string& music) {
  zc::json request = zc::json::parse(R"({
    "video": {"path": "/videos/it's a clip.mp4", "fps": 30,
      "format": {"duration": "15.200000", "bit_rate": "8000000"},
      "streams": [{"codec_type": "video", "coded_width": 1080, "coded_height": 1920},
                  {"codec_type": "audio"}],
      "subtitleInfo": {"path": "/videos/subs: a.srt"}},
    "outputPath": "/out/a_1.mp4",
    "options": {
      "videoConcatOptions": {"enableConcat": true, "concatVideoPath": "/clips/c.mp4"},
      "audioOptions": {"addBackgroundMusic": true, "adjustVolume": true},
      "watermarkOptions": {"mediaWatermark": true, "watermarkFile": "/marks/w.png"},
      "subtitleOptions": {"hardcodingSubtitle": true},
      "scrollingTextOptions": {"enable": true, "text": "Sale: 50%, today", "scrolling": true,
                               "enableBackground": true},
      "videoEffectsOptions": {"videoFadeEffect": true},
      "metadataOptions": {"metadataMode": "custom", "customMetadata": {"title": "A"},
                          "customFields": [{"key": "genre", "value": "pop"}]},
      "videoSpeedOptions": {"adjustSpeed": true},
      "randomScalingOptions": {"enableRandomScaling": true, "segmentCount": 10}}})");
  request["options"]["audioOptions"]["musicFile"] = music;
  return zc::read_prepare_ffmpeg_request(request).value();
}

// The joined clip's probed size, which the builder needs when zoom is on.
constexpr zc::PictureSize kClipSize{1280, 720};

void run(benchmark::State& state, const zc::PrepareFFmpegRequest& request) {
  auto first = zc::build_ffmpeg_args(request, "h264_nvenc", kClipSize);
  if (!first) {
    zc::bench::failed = true;
    state.SkipWithError(("the request was refused: " + first.error()).c_str());
    return;
  }
  for (auto _ : state) {
    auto built = zc::build_ffmpeg_args(request, "h264_nvenc", kClipSize);
    benchmark::DoNotOptimize(built);
  }
}

// The music given as one file: no folder is listed.
void BM_build_full_request(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / "zc-bench-music";
  fs::create_directories(dir);
  std::ofstream(dir / "a.mp3") << "x";
  run(state, full_request((dir / "a.mp3").string()));
  fs::remove_all(dir);
}
BENCHMARK(BM_build_full_request);

// The music picked from a folder of 20 files, listed on every call.
void BM_build_full_request_music_folder(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / "zc-bench-music-folder";
  fs::create_directories(dir);
  for (int i = 0; i < 20; ++i) {
    std::ofstream(dir / ("song" + std::to_string(i) + ".mp3")) << "x";
  }
  run(state, full_request(dir.string()));
  fs::remove_all(dir);
}
BENCHMARK(BM_build_full_request_music_folder);

}  // namespace

int main(int argc, char** argv) {
  return zc::bench::run_benchmarks(argc, argv);
}
