// The built command lines run through Debian's ffmpeg on tiny generated clips.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ffmpeg_builder.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace zc {
namespace {

namespace fs = std::filesystem;

// The video record as the probe reports it.
json probed(const std::string& path) {
  auto run = test::run_program(
      {"ffprobe", "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", path});
  EXPECT_EQ(run.exit_code, 0);
  json probe = json::parse(run.out);
  return {{"path", path}, {"format", probe["format"]}, {"streams", probe["streams"]}, {"fps", 10}};
}

// A 64 x 48 source at 10 frames per second of 1.5 seconds with sound, in a folder whose name
// holds every character that means something to a filter graph; a clip at another rate and
// size, a music folder, a watermark image, a subtitle file, and the source turned a quarter.
struct Fixtures {
  test::TempDir dir;
  fs::path hostile = dir.path() / "it's 50% a:b,c;d[e]=f";
  std::string source = (hostile / "src.mp4").string();
  std::string rotated = (hostile / "rotated.mp4").string();
  std::string clip = (dir.path() / "clip.mp4").string();
  std::string music = (dir.path() / "music").string();
  std::string watermark = (dir.path() / "mark.png").string();
  std::string subtitles = (hostile / "subs.srt").string();
  json source_record;
  json rotated_record;

  Fixtures() {
    fs::create_directories(hostile);
    fs::create_directories(music);
    std::ofstream(subtitles) << "1\n00:00:00,000 --> 00:00:01,000\nHello\n";
    auto made = test::run_program({"ffmpeg",
                                   "-v",
                                   "error",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc=size=64x48:rate=10:duration=1.5",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=frequency=440:duration=1.5",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc2=size=32x24:rate=25:duration=1",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "color=red:size=16x16:d=0.1",
                                   "-map",
                                   "0:v",
                                   "-map",
                                   "1:a",
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "ultrafast",
                                   "-pix_fmt",
                                   "yuv420p",
                                   source,
                                   "-map",
                                   "2:v",
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "ultrafast",
                                   "-pix_fmt",
                                   "yuv420p",
                                   clip,
                                   "-map",
                                   "1:a",
                                   "-t",
                                   "0.5",
                                   music + "/tone.wav",
                                   "-map",
                                   "3:v",
                                   "-frames:v",
                                   "1",
                                   watermark});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    auto turned = test::run_program({"ffmpeg", "-v", "error", "-i", source, "-c", "copy",
                                     "-metadata:s:v:0", "rotate=90", rotated});
    EXPECT_EQ(turned.exit_code, 0) << turned.err;
    source_record = probed(source);
    rotated_record = probed(rotated);
  }
};

const Fixtures& fixtures() {
  static const Fixtures kFixtures;
  return kFixtures;
}

struct Expect {
  bool succeeds = true;
  std::optional<int> frames;  // video frames of the output
  std::optional<std::pair<int, int>> size;
  std::vector<std::string> in_log;  // texts of ffmpeg's debug output
  std::vector<std::string> not_in_log;
};

struct Row {
  std::string name;
  std::function<json(const Fixtures&)> options;
  Expect expect;
  bool rotated = false;
};

void check(bool ok, std::string what, std::string& failures) {
  if (!ok) {
    failures += what + "\n";
  }
}

std::string run_row(const Row& row, const fs::path& output) {
  const Fixtures& f = fixtures();
  json video = row.rotated ? f.rotated_record : f.source_record;
  video["subtitleInfo"] = {{"path", f.subtitles}};
  json request = {{"video", video}, {"outputPath", output.string()}, {"options", row.options(f)}};
  auto read = read_prepare_ffmpeg_request(request);
  if (!read) {
    return "request: " + read.error();
  }
  auto built = build_ffmpeg_args(*read, "libx264");
  if (!built) {
    return "build: " + built.error();
  }
  std::vector<std::string> argv = {"ffmpeg", "-v", "debug"};
  argv.insert(argv.end(), built->args.begin(), built->args.end());
  auto run = test::run_program(argv);
  std::string failures;
  const Expect& e = row.expect;
  check((run.exit_code == 0) == e.succeeds, "exit code " + std::to_string(run.exit_code), failures);
  for (const auto& text : e.in_log) {
    check(run.err.find(text) != std::string::npos, "log lacks: " + text, failures);
  }
  for (const auto& text : e.not_in_log) {
    check(run.err.find(text) == std::string::npos, "log holds: " + text, failures);
  }
  if (!failures.empty()) {
    return failures + run.err.substr(run.err.size() - std::min<std::size_t>(run.err.size(), 600));
  }
  if (!e.succeeds) {
    return "";
  }
  auto probe = test::run_program({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                  "format=duration:stream=codec_type,width,height,nb_read_frames",
                                  "-of", "json", output.string()});
  json p = json::parse(probe.out);
  const double duration = std::stod(p["format"]["duration"].get<std::string>());
  check(std::fabs(duration - built->output_duration) < 0.1,
        "duration " + std::to_string(duration) + " for " + std::to_string(built->output_duration),
        failures);
  for (const json& stream : p["streams"]) {
    if (stream["codec_type"] != "video") {
      continue;
    }
    int frames = std::stoi(stream["nb_read_frames"].get<std::string>());
    check(frames <= built->output_duration * 30 + 1, "frames " + std::to_string(frames), failures);
    if (e.frames) {
      check(frames == *e.frames, "frames " + std::to_string(frames), failures);
    }
    if (e.size) {
      check(stream["width"] == e.size->first && stream["height"] == e.size->second,
            "size " + stream["width"].dump() + "x" + stream["height"].dump(), failures);
    }
  }
  return failures;
}

// Runs the rows side by side and reports each row's failures.
void run_rows(const std::vector<Row>& rows) {
  fixtures();
  test::TempDir out;
  std::vector<std::future<std::string>> runs;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    runs.push_back(std::async(std::launch::async, run_row, std::cref(rows[i]),
                              out.path() / ("out" + std::to_string(i) + ".mp4")));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(runs[i].get(), "");
  }
}

json parse(const std::string& text) {
  return json::parse(text);
}

const std::string kZoom = R"("randomScalingOptions": {"enableRandomScaling": true,
    "segmentCount": 3, "segmentDurationMin": 0.2, "segmentDurationMax": 0.4})";

TEST(ffmpeg_builder, ffmpeg_runs_every_option) {
  run_rows({
      {"nothing on", [](const Fixtures&) { return parse("{}"); }, {.frames = 15}},
      {"joined with a clip of another frame rate",
       [](const Fixtures& f) {
         return json{{"videoConcatOptions", {{"enableConcat", true}, {"concatVideoPath", f.clip}}}};
       },
       {.frames = 15, .size = std::pair{96, 48}}},
      {"stacked with a clip of another frame rate",
       [](const Fixtures& f) {
         return json{
             {"videoConcatOptions",
              {{"enableConcat", true}, {"concatVideoPath", f.clip}, {"concatMode", "vertical"}}}};
       },
       {.frames = 15, .size = std::pair{64, 72}}},
      {"music from a folder, volume changed",
       [](const Fixtures& f) {
         return json{
             {"audioOptions",
              {{"addBackgroundMusic", true}, {"musicFile", f.music}, {"adjustVolume", true}}}};
       },
       {}},
      {"watermark at a custom place",
       [](const Fixtures& f) {
         return json{{"watermarkOptions",
                      {{"mediaWatermark", true},
                       {"watermarkFile", f.watermark},
                       {"watermarkPosition", "custom"},
                       {"customX", 50},
                       {"customY", 50}}}};
       },
       {}},
      {"subtitles from a folder with a hostile name",
       [](const Fixtures&) {
         return parse(R"({"subtitleOptions": {"hardcodingSubtitle": true}})");
       },
       {.in_log = {"Setting 'filename' to value '" + fixtures().subtitles + "'"}}},
      {"scrolling text on a box",
       [](const Fixtures&) {
         return parse(R"({"scrollingTextOptions": {"enable": true, "text": "Hello",
             "scrolling": true, "scrollDirection": "up", "enableBackground": true}})");
       },
       {}},
      {"fades",
       [](const Fixtures&) {
         return parse(R"({"videoEffectsOptions": {"videoFadeEffect": true}})");
       },
       {}},
      {"speed",
       [](const Fixtures&) {
         return parse(R"({"videoSpeedOptions": {"adjustSpeed": true, "speedMin": 1.5,
             "speedMax": 1.5}})");
       },
       {.frames = 10}},
      {"zoom", [](const Fixtures&) { return parse("{" + kZoom + "}"); }, {.frames = 15}},
      {"custom metadata",
       [](const Fixtures&) {
         return parse(R"({"metadataOptions": {"metadataMode": "custom",
             "customMetadata": {"title": "it's: a, b"}, "customFields": [{"key": "genre",
             "value": "pop"}]}})");
       },
       {}},
  });
}

TEST(ffmpeg_builder, ffmpeg_runs_combinations_and_edge_cases) {
  run_rows({
      {"speed with zoom keeps every frame of the picture",
       [](const Fixtures&) {
         return parse(R"({"videoSpeedOptions": {"adjustSpeed": true, "speedMin": 1.5,
             "speedMax": 1.5}, )" +
                      kZoom + "}");
       },
       {.frames = 15}},
      {"a quarter-turned source zooms at its displayed size",
       [](const Fixtures&) { return parse("{" + kZoom + "}"); },
       {.frames = 15, .size = std::pair{48, 64}},
       true},
      {"a quarter-turned source joins at its displayed height",
       [](const Fixtures& f) {
         return json{{"videoConcatOptions", {{"enableConcat", true}, {"concatVideoPath", f.clip}}}};
       },
       {.frames = 15, .size = std::pair{80, 64}},
       true},
      {"an unbounded segment count",
       [](const Fixtures&) {
         return parse(R"({"randomScalingOptions": {"enableRandomScaling": true,
             "segmentCount": 2000000000, "segmentDurationMin": 0.1, "segmentDurationMax": 0.1}})");
       },
       {.frames = 15}},
      {"everything together",
       [](const Fixtures& f) {
         json o = parse(R"({"subtitleOptions": {"hardcodingSubtitle": true,
             "hardcodingSubtitleFontColor": "#FF8000"},
           "scrollingTextOptions": {"enable": true, "text": "it's 50%", "scrolling": true},
           "videoEffectsOptions": {"videoFadeEffect": true},
           "videoSpeedOptions": {"adjustSpeed": true},
           "metadataOptions": {"metadataMode": "remove"}, )" +
                        kZoom + "}");
         o["videoConcatOptions"] = {{"enableConcat", true}, {"concatVideoPath", f.clip}};
         o["audioOptions"] = {
             {"addBackgroundMusic", true}, {"musicFile", f.music}, {"adjustVolume", true}};
         o["watermarkOptions"] = {{"mediaWatermark", true}, {"watermarkFile", f.watermark}};
         return o;
       },
       {}},
  });
}

TEST(ffmpeg_builder, ffmpeg_keeps_hostile_texts_in_their_place) {
  run_rows({
      {"a text with quotes, percent signs and graph separators",
       [](const Fixtures&) {
         return json{{"scrollingTextOptions",
                      {{"enable", true}, {"text", std::string("it's 50% a:b,c;d[e]\0!", 21)}}}};
       },
       {.in_log = {"Setting 'text' to value 'it's 50\\% a:b,c;d[e]!'"}, .not_in_log = {"Stray %"}}},
      {"a text that tries to add a source",
       [](const Fixtures&) {
         return json{{"scrollingTextOptions",
                      {{"enable", true}, {"text", "x';movie=/etc/passwd[m];[vout][m]overlay"}}}};
       },
       {.in_log = {"Setting 'text' to value 'x';movie=/etc/passwd[m];[vout][m]overlay'"},
        .not_in_log = {"Parsed_movie"}}},
      {"a colour that tries to add a filter fails the job alone",
       [](const Fixtures&) {
         return json{{"scrollingTextOptions",
                      {{"enable", true}, {"text", "x"}, {"fontColor", "#FFFFFF,drawbox"}}}};
       },
       {.succeeds = false,
        .in_log = {"Setting 'fontcolor' to value '#FFFFFF,drawbox'"},
        .not_in_log = {"Parsed_drawbox"}}},
      {"a box colour that tries to add an option",
       [](const Fixtures&) {
         return json{{"scrollingTextOptions",
                      {{"enable", true},
                       {"text", "x"},
                       {"enableBackground", true},
                       {"backgroundColor", "#000000:text=y"}}}};
       },
       {.succeeds = false, .in_log = {"Setting 'boxcolor' to value '0x000000:text=y@0.5'"}}},
  });
}

}  // namespace
}  // namespace zc
