// The built command lines run through Debian's ffmpeg on tiny generated clips.

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/ffmpeg_builder.h"
#include "engine/video_probe.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace zc {
namespace {

namespace fs = std::filesystem;

// The video record as the page sends it: what the probe reports.
json probed(const std::string& path) {
  // Both sections are requested because the record carries them on unchanged; only the fps value
  // is computed here, and it is 0 when no rate is found in the streams.
  auto run = test::run_program(
      {"ffprobe", "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", path});
  EXPECT_EQ(run.exit_code, 0);
  json probe = json::parse(run.out);
  return {{"path", path},
          {"format", probe["format"]},
          {"streams", probe["streams"]},
          {"fps", first_video_fps(probe["streams"]).value_or(0)}};
}

// Runs the system's ffmpeg with `args` and the output file; EXPECTs it to succeed.
void make(const std::vector<std::string>& args, const std::string& file) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  // ffmpeg applies options to the next file named after them, so the output has to come last.
  argv.push_back(file);
  auto made = test::run_program(argv);
  EXPECT_EQ(made.exit_code, 0) << made.err;
}

// A 64 x 48 source at 10 frames per second of 1.5 seconds with sound, in a folder whose name
// holds every character that means something to a filter graph; a clip at another rate and
// size, a music folder, a watermark image, a subtitle file, and the source turned a quarter.
struct Fixtures {
  // Members are initialised in the order of declaration, and the paths below are built from this
  // one and from `hostile`. Both must stay ahead of the paths that use them.
  test::TempDir dir;
  fs::path hostile = dir.path() / "it's 50% a:b,c;d[e]=f";
  std::string source = (hostile / "src.mp4").string();
  std::string rotated = (hostile / "rotated.mp4").string();
  std::string clip = (dir.path() / "clip.mp4").string();
  std::string music = (dir.path() / "music").string();
  std::string watermark = (dir.path() / "mark.png").string();
  std::string subtitles = (hostile / "subs.srt").string();
  // Solid pictures whose parts of a join can be measured, at odd and even sizes.
  std::string red = (dir.path() / "red.mp4").string();
  std::string odd_red = (dir.path() / "odd_red.mp4").string();
  std::string odd_blue = (dir.path() / "odd_blue.mp4").string();
  // Pixel formats: 4:2:0 at an odd size, 4:4:4 at an even and an odd size, 10 bits.
  std::string odd_420 = (dir.path() / "odd_420.mkv").string();
  std::string even_444 = (dir.path() / "even_444.mp4").string();
  std::string odd_444 = (dir.path() / "odd_444.mp4").string();
  std::string ten_bit = (dir.path() / "ten_bit.mp4").string();
  // 40 seconds at 30000/1001 frames per second with sound: a whole-number rate would drift
  // by more than a frame.
  std::string ntsc = (dir.path() / "ntsc.mp4").string();
  // A 160x120 source of 2 seconds at 25 frames per second with sound, a 320x180 clip and a
  // 5-second song: at this rate a frame is shorter than what a mix can lose at its end.
  std::string talk = (dir.path() / "talk.mp4").string();
  std::string wide = (dir.path() / "wide.mp4").string();
  std::string song = (dir.path() / "song.mp3").string();
  // The records start out null and are filled at the end of the constructor, once the files they
  // describe exist.
  json source_record;
  json rotated_record;
  json clip_record;  // the clip as a source: it has no sound
  json red_record, odd_red_record, odd_420_record, even_444_record, odd_444_record, ten_bit_record,
      ntsc_record, talk_record;

  Fixtures() {
    // ffmpeg does not create missing folders for its outputs, so these must exist before the first
    // run.
    fs::create_directories(hostile);
    fs::create_directories(music);
    // The temporary stream is closed at the end of this statement, so the subtitle file is
    // complete before anything reads it.
    std::ofstream(subtitles) << "1\n00:00:00,000 --> 00:00:01,000\nHello\n";
    // One run reads four generated inputs and writes four files; the options between two file
    // names belong to the later one. Input 0 with the tone of input 1 gives the source (1.5 s at
    // 10 frames per second, so 15 frames), input 2 the silent clip, half a second of input 1 the
    // only file of the music folder, and one frame of input 3 the watermark.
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
    // The stream is copied and only its rotation tag is set, so the stored picture stays 64x48
    // while it is displayed as 48x64.
    auto turned = test::run_program({"ffmpeg", "-v", "error", "-i", source, "-c", "copy",
                                     "-metadata:s:v:0", "rotate=90", rotated});
    EXPECT_EQ(turned.exit_code, 0) << turned.err;
    const std::vector<std::string> x264 = {"-c:v", "libx264", "-preset", "ultrafast"};
    const std::vector<std::string> sound = {"-f", "lavfi", "-i", "sine=frequency=440:duration=40"};
    // Takes `a` by value and returns the longer list, so the shared `x264` and `sound` lists stay
    // unchanged from one call to the next.
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    // A silent clip of one lavfi graph, encoded with x264 in `pix_fmt`.
    auto x264_clip = [&](std::string graph, std::string pix_fmt, const std::string& file) {
      // The input has to precede the encoder options: placed before -i, they would be taken as
      // options of the input.
      make(with({"-f", "lavfi", "-i", std::move(graph)},
                with(x264, {"-pix_fmt", std::move(pix_fmt)})),
           file);
    };
    // The tone lasts 40 seconds, so -shortest is what ends this file with its 1.5 seconds of
    // picture.
    make(with(with({"-f", "lavfi", "-i", "color=red:size=64x48:rate=10:duration=1.5"}, sound),
              with(x264, {"-pix_fmt", "yuv420p", "-shortest"})),
         red);
    // Formats without chroma subsampling keep the odd sizes.
    x264_clip("color=red:size=97x65:rate=10:duration=1.5,format=yuv444p", "yuv444p", odd_red);
    // Differs from the red clip in rate and length as well as colour, so a join of the two also
    // has to bring 25 and 10 frames per second together.
    x264_clip("color=blue:size=97x65:rate=25:duration=1,format=yuv444p", "yuv444p", odd_blue);
    // libx264 refuses odd sizes in 4:2:0, while FFV1 stores 321x241 as it is.
    make({"-f", "lavfi", "-i", "testsrc=size=321x241:rate=10:duration=1.5", "-vf", "format=yuv420p",
          "-c:v", "ffv1"},
         odd_420);
    x264_clip("testsrc=size=64x48:rate=10:duration=1.5", "yuv444p", even_444);
    x264_clip("testsrc=size=65x49:rate=10:duration=1.5", "yuv444p", odd_444);
    x264_clip("testsrc=size=64x48:rate=10:duration=1.5", "yuv420p10le", ten_bit);
    // 40 seconds at this rate are about 1199 frames. Played at a flat 30 per second they would
    // last 39.96 seconds, and the missing 0.04 is more than one frame of 0.033 seconds.
    make(with(with({"-f", "lavfi", "-i", "testsrc=size=32x24:rate=30000/1001:duration=40"}, sound),
              with(x264, {"-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"})),
         ntsc);
    // Picture and tone are generated with the same length of 2 seconds, so no -shortest is needed
    // here.
    make(with({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
               "sine=frequency=440:duration=2"},
              with(x264, {"-pix_fmt", "yuv420p", "-c:a", "aac"})),
         talk);
    x264_clip("testsrc2=size=320x180:rate=25:duration=1", "yuv420p", wide);
    make({"-f", "lavfi", "-i", "sine=frequency=300:duration=5"}, song);
    // Each source is probed once here, and the rows then share the records instead of starting
    // ffprobe again.
    source_record = probed(source);
    rotated_record = probed(rotated);
    clip_record = probed(clip);
    red_record = probed(red);
    odd_red_record = probed(odd_red);
    odd_420_record = probed(odd_420);
    even_444_record = probed(even_444);
    odd_444_record = probed(odd_444);
    ten_bit_record = probed(ten_bit);
    ntsc_record = probed(ntsc);
    talk_record = probed(talk);
  }
};

// The clips are made on the first call and kept until the program ends. Initialisation of a local
// static is thread-safe, and rows on several threads may read the result because it is const.
const Fixtures& fixtures() {
  static const Fixtures kFixtures;
  return kFixtures;
}

// What a row demands beyond the checks that each successful run gets: duration, pixel format, even
// size and an upper bound on frames. An optional that is left empty is not checked.
struct Expect {
  // When false, the exit code and the log texts are still checked, but the output is not probed.
  bool succeeds = true;
  std::optional<int> frames;  // video frames of the output
  std::optional<std::pair<int, int>> size;
  // At debug level ffmpeg prints each filter option as "Setting 'name' to value '...'", after it
  // has parsed the graph. These texts therefore show what reached a filter, not what was written
  // on the command line.
  std::vector<std::string> in_log;  // texts of ffmpeg's debug output
  std::vector<std::string> not_in_log;
  // How far each picture of a join reaches along the joined side on the first frame, in pixels
  // (the first is red, the second blue), and whether they are stacked.
  std::optional<std::pair<int, int>> join_extents;
  bool stacked = false;
  std::optional<bool> sound;
  // The picture runs at this rate, and the sound starts and ends within one of its frames of
  // the picture.
  std::optional<std::string> in_sync_at;
};

// One job to build and run. The options are a function so that paths of the fixtures are looked up
// when the row runs, not when its table is written.
struct Row {
  std::string name;
  std::function<json(const Fixtures&)> options;
  Expect expect;
  // A pointer to member names the record without needing the fixtures yet; rows that leave it out
  // use the 64x48 source.
  json Fixtures::*source = &Fixtures::source_record;
};

// How far the red picture reaches across the first frame, in pixels: along each row (each
// column, when stacked) the pixels count by how red they are between the blue and the red
// found near the two ends, so that a soft edge counts by its parts.
double red_extent(const fs::path& output, int width, int height, bool stacked) {
  auto frame = test::run_program({"ffmpeg", "-v", "error", "-i", output.string(), "-frames:v", "1",
                                  "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  // A short or missing frame gives -1, which no expected extent is within one pixel of, so the
  // caller reports it as a failure.
  if (frame.out.size() != static_cast<std::size_t>(width) * height * 3) {
    return -1;
  }
  // Side by side, a line is a row and is measured across the width; stacked, a line is a column
  // and is measured down the height.
  const int lines = stacked ? width : height;
  const int length = stacked ? height : width;
  auto red_minus_blue = [&](int line, int along) {
    int x = stacked ? line : along;
    int y = stacked ? along : line;
    // The frame is stored row by row with three bytes for each pixel. The cast to unsigned matters
    // because plain char may be signed, which would turn bright values negative.
    const auto* p = reinterpret_cast<const unsigned char*>(frame.out.data()) + 3 * (y * width + x);
    return static_cast<double>(p[0]) - p[2];
  };
  double extent = 0;
  int counted = 0;
  // Only the middle half of the lines is measured, away from the borders: of 48 rows, those from
  // 12 to 35.
  for (int line = lines / 4; line < lines * 3 / 4; ++line, ++counted) {
    // The two reference colours are read from the third pixel at each end and for each line, so
    // colour shifts from encoding do not move the result.
    double red = red_minus_blue(line, 2);
    double blue = red_minus_blue(line, length - 3);
    for (int along = 0; along < length; ++along) {
      // With references of 200 for red and -200 for blue, a pixel at 0 adds (0 + 200) / 400, which
      // is half a pixel. The clamp keeps noise beyond the references from adding more than 1 or
      // less than 0.
      extent += std::clamp((red_minus_blue(line, along) - blue) / (red - blue), 0.0, 1.0);
    }
  }
  return extent / counted;
}

struct Span {
  double start = 0;
  double end = 0;
};

// Where the video and the audio of `output` start and end, by their packets; the samples that an
// audio packet tells the decoder to skip are not heard.
std::map<std::string, Span> packet_spans(const fs::path& output) {
  auto run = test::run_program({"ffprobe", "-v", "error", "-show_entries",
                                "stream=index,codec_type,sample_rate:packet=stream_index,pts_time,"
                                "duration_time:packet_side_data=skip_samples",
                                "-of", "json", output.string()});
  json probe = json::parse(run.out);
  // Packets name their stream by index only, so the type and the sample rate are looked up here.
  std::map<int, json> streams;
  for (const json& stream : probe["streams"]) {
    streams[stream["index"].get<int>()] = stream;
  }
  std::map<std::string, Span> spans;
  // An output without packets gives an empty map, and the caller then reports the picture or sound
  // as missing.
  for (const json& packet : probe.value("packets", json::array())) {
    const json& stream = streams[packet["stream_index"].get<int>()];
    double start = std::stod(packet["pts_time"].get<std::string>());
    double end = start + std::stod(packet["duration_time"].get<std::string>());
    for (const json& side : packet.value("side_data_list", json::array())) {
      if (side.contains("skip_samples")) {
        // Skipped samples move only the start: 1024 of them at 44100 per second make the sound
        // begin 0.023 seconds later, while the end of the packet stays.
        start += side["skip_samples"].get<double>() /
                 std::stod(stream["sample_rate"].get<std::string>());
      }
    }
    // The first packet of a type creates the span and later ones find it there; the next line then
    // widens it. Taking the minimum and maximum means that packets need not arrive in order of
    // time.
    auto [at, first] = spans.try_emplace(stream["codec_type"].get<std::string>(), Span{start, end});
    at->second = {std::min(at->second.start, start), std::max(at->second.end, end)};
  }
  return spans;
}

std::string span_text(const std::string& kind, std::optional<Span> span) {
  return span ? kind + " " + std::to_string(span->start) + " to " + std::to_string(span->end) + " s"
              : "no " + kind;
}

// Collects texts instead of using EXPECT because rows run on their own threads, while the trace
// with the row's name is set on the thread of the test.
void check(bool ok, std::string what, std::string& failures) {
  if (!ok) {
    failures += what + "\n";
  }
}

// Takes a row from its JSON request through reading, building, running ffmpeg and probing the
// output. An empty result means that the row passed; otherwise it holds one line for each failure,
// or the stage that refused the request.
std::string run_row(const Row& row, const fs::path& output) {
  const Fixtures& f = fixtures();
  json video = f.*row.source;
  // Each row carries a subtitle path, but only rows that set hardcodingSubtitle ask for the
  // subtitles to be drawn.
  video["subtitleInfo"] = {{"path", f.subtitles}};
  json request = {{"video", video}, {"outputPath", output.string()}, {"options", row.options(f)}};
  auto read = read_prepare_ffmpeg_request(request);
  if (!read) {
    return "request: " + read.error();
  }
  // Stays empty unless the request needs it. Only then is the joined clip probed, and its size as
  // displayed is handed to the builder.
  std::optional<PictureSize> clip_size;
  if (needs_joined_clip_size(*read)) {
    auto clip =
        read_streams(probed(*read->options.video_concat_options.concat_video_path)["streams"]);
    clip_size = *displayed_picture_size(*clip);
  }
  auto built = build_ffmpeg_args(*read, "libx264", clip_size);
  if (!built) {
    return "build: " + built.error();
  }
  // The log texts of the rows appear at debug level only; a quieter level would make each `in_log`
  // check fail.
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
  // Stops before probing, since a failed run may have left no output to read. The last 600 bytes
  // of the log are added, and the minimum keeps the subtraction from wrapping below zero when the
  // log is shorter.
  if (!failures.empty()) {
    return failures + run.err.substr(run.err.size() - std::min<std::size_t>(run.err.size(), 600));
  }
  if (!e.succeeds) {
    return "";
  }
  // With -count_frames the file is decoded and nb_read_frames holds the frames really found, not a
  // number claimed by the container.
  auto probe = test::run_program(
      {"ffprobe", "-v", "error", "-count_frames", "-show_entries",
       "format=duration:stream=codec_type,width,height,nb_read_frames,pix_fmt,duration,"
       "avg_frame_rate",
       "-of", "json", output.string()});
  json p = json::parse(probe.out);
  const double duration = std::stod(p["format"]["duration"].get<std::string>());
  // The builder's own figure is the reference, so a row with a changed speed needs no duration
  // written out.
  check(std::fabs(duration - built->output_duration) < 0.1,
        "duration " + std::to_string(duration) + " for " + std::to_string(built->output_duration),
        failures);
  bool sound = false;
  for (const json& stream : p["streams"]) {
    if (stream["codec_type"] == "audio") {
      sound = true;
    }
    if (stream["codec_type"] != "video") {
      continue;
    }
    const int width = stream["width"];
    const int height = stream["height"];
    // Applies to each successful row whatever its source: 4:4:4, 10-bit and odd-sized inputs must
    // all come out as yuv420p with even sides.
    check(stream["pix_fmt"] == "yuv420p" && width % 2 == 0 && height % 2 == 0,
          "picture " + stream["pix_fmt"].dump() + " " + std::to_string(width) + "x" +
              std::to_string(height),
          failures);
    if (e.join_extents) {
      double red = red_extent(output, width, height, e.stacked);
      // The blue picture is taken to fill the rest of the joined side: of 136 pixels with 64 red,
      // 72 are blue.
      double blue = (e.stacked ? height : width) - red;
      // The soft edge between the pictures is shared out by its colours.
      for (auto [measured, wanted] :
           {std::pair{red, e.join_extents->first}, std::pair{blue, e.join_extents->second}}) {
        check(std::fabs(measured - wanted) <= 1,
              "extent " + std::to_string(measured) + " for " + std::to_string(wanted), failures);
      }
    }
    if (e.in_sync_at) {
      check(stream["avg_frame_rate"] == *e.in_sync_at,
            "frame rate " + stream["avg_frame_rate"].dump(), failures);
    }
    int frames = std::stoi(stream["nb_read_frames"].get<std::string>());
    // A general ceiling of 30 frames per second plus one, so 46 frames for 1.5 seconds. It catches
    // runaway duplication in rows that give no exact count.
    check(frames <= built->output_duration * 30 + 1, "frames " + std::to_string(frames), failures);
    if (e.frames) {
      check(frames == *e.frames, "frames " + std::to_string(frames), failures);
    }
    if (e.size) {
      check(stream["width"] == e.size->first && stream["height"] == e.size->second,
            "size " + stream["width"].dump() + "x" + stream["height"].dump(), failures);
    }
  }
  if (e.sound) {
    check(sound == *e.sound, sound ? "has sound" : "has no sound", failures);
  }
  if (e.in_sync_at) {
    // The tolerance is one frame of the expected rate: 0.04 seconds for "25/1" and about 0.033 for
    // "30000/1001".
    const double frame = 1 / *rate_of_text(*e.in_sync_at);
    auto spans = packet_spans(output);
    std::optional<Span> picture, sound_span;
    if (spans.contains("video")) {
      picture = spans["video"];
    }
    if (spans.contains("audio")) {
      sound_span = spans["audio"];
    }
    // Both spans are tested first, so a missing picture or sound is reported as a failure and
    // never dereferenced.
    check(picture && sound_span && std::fabs(sound_span->start - picture->start) <= frame &&
              std::fabs(sound_span->end - picture->end) <= frame,
          span_text("picture", picture) + ", " + span_text("sound", sound_span), failures);
  }
  return failures;
}

// Runs the rows side by side and reports each row's failures.
void run_rows(const std::vector<Row>& rows) {
  // Makes the clips on this thread before any row starts; otherwise the first worker would make
  // them while the others wait for it.
  fixtures();
  // Declared before the futures so that it is destroyed after them. A future from std::async waits
  // for its task when destroyed, so no run is still writing when the folder goes.
  test::TempDir out;
  std::vector<std::future<std::string>> runs;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Each run writes to a file of its own, such as out0.mp4. The row is passed by reference,
    // which holds because `rows` outlives the calls to get() below.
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

// A member without outer braces, so that it can be spliced into a larger object. Three segments of
// at most 0.4 seconds take 1.2, which fits into the 1.5 seconds of the source.
const std::string kZoom = R"("randomScalingOptions": {"enableRandomScaling": true,
    "segmentCount": 3, "segmentDurationMin": 0.2, "segmentDurationMax": 0.4})";

// One option at a time on the default source. Where the speed is unchanged, its 1.5 seconds at 10
// frames per second must stay 15 frames, also when the joined clip runs at 25.
TEST(ffmpeg_builder, ffmpeg_runs_every_option) {
  run_rows({
      {"nothing on", [](const Fixtures&) { return parse("{}"); }, {.frames = 15}},
      {"joined with a clip of another frame rate",
       [](const Fixtures& f) {
         // The 32x24 clip is brought to the source's height of 48 and becomes 64 wide, so the
         // joined picture is 64 + 64 = 128 wide.
         return json{{"videoConcatOptions", {{"enableConcat", true}, {"concatVideoPath", f.clip}}}};
       },
       {.frames = 15, .size = std::pair{128, 48}}},
      {"stacked with a clip of another frame rate",
       [](const Fixtures& f) {
         // Stacked, the widths have to match: the clip grows to 64x48, and the heights add up to
         // 96.
         return json{
             {"videoConcatOptions",
              {{"enableConcat", true}, {"concatVideoPath", f.clip}, {"concatMode", "vertical"}}}};
       },
       {.frames = 15, .size = std::pair{64, 96}}},
      {"music from a folder, volume changed",
       [](const Fixtures& f) {
         // The folder holds a single file, so the random choice of music has one possible result.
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
         // An equal minimum and maximum leave nothing to chance: 1.5 seconds at speed 1.5 last 1
         // second, which is 10 frames at 10 per second.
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
  auto joined = [](std::string clip, bool zoom) {
    json o = zoom ? parse("{" + kZoom + "}") : json::object();
    o["videoConcatOptions"] = {{"enableConcat", true}, {"concatVideoPath", clip}};
    return o;
  };
  // The song lasts 5 seconds and the talk source 2, so the music would run on past the picture
  // unless the output is cut. The rows that use it with `in_sync_at` check that both end together.
  auto with_song = [](json o) {
    o["audioOptions"] = {{"addBackgroundMusic", true}, {"musicFile", fixtures().song}};
    return o;
  };
  run_rows({
      {"speed with zoom keeps every frame of the picture",
       [](const Fixtures&) {
         // Speed alone leaves 10 frames of this source; together with zoom all 15 are expected,
         // although the output lasts only 1 second.
         return parse(R"({"videoSpeedOptions": {"adjustSpeed": true, "speedMin": 1.5,
             "speedMax": 1.5}, )" +
                      kZoom + "}");
       },
       {.frames = 15}},
      {"a quarter-turned source zooms at its displayed size",
       [](const Fixtures&) { return parse("{" + kZoom + "}"); },
       {.frames = 15, .size = std::pair{48, 64}},
       &Fixtures::rotated_record},
      {"a quarter-turned source joins at its displayed height",
       [](const Fixtures& f) {
         // Displayed, the source is 48x64. The clip at a height of 64 would be 85.3 wide and has
         // to be even, so it takes 86, and 48 + 86 = 134.
         return json{{"videoConcatOptions", {{"enableConcat", true}, {"concatVideoPath", f.clip}}}};
       },
       {.frames = 15, .size = std::pair{134, 64}},
       &Fixtures::rotated_record},
      {"an unbounded segment count",
       [](const Fixtures&) {
         // Only 15 pieces of 0.1 seconds fit into the source, so the work must be limited by its
         // duration and not by the requested count.
         return parse(R"({"randomScalingOptions": {"enableRandomScaling": true,
             "segmentCount": 2000000000, "segmentDurationMin": 0.1, "segmentDurationMax": 0.1}})");
       },
       {.frames = 15}},
      {"everything together",
       [](const Fixtures& f) {
         // No speed range is given here, so the row fixes no frame count; its duration is still
         // compared with the one the builder reports.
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
      {"a join with music keeps its sound to the end of the picture",
       [&](const Fixtures& f) { return with_song(joined(f.wide, false)); },
       {.sound = true, .in_sync_at = "25/1"},
       &Fixtures::talk_record},
      {"so does a join with music and zoom",
       [&](const Fixtures& f) { return with_song(joined(f.wide, true)); },
       {.sound = true, .in_sync_at = "25/1"},
       &Fixtures::talk_record},
      {"so does a speed change with music",
       [&](const Fixtures&) {
         return with_song(parse(R"({"videoSpeedOptions": {"adjustSpeed": true,
             "speedMin": 1.5, "speedMax": 1.5}})"));
       },
       {.sound = true, .in_sync_at = "25/1"},
       &Fixtures::talk_record},
      {"and a join with music and a speed change",
       [&](const Fixtures& f) {
         // Adds the speed to an object that already holds the join and the music, so all three
         // options act on one output.
         json o = with_song(joined(f.wide, false));
         o["videoSpeedOptions"] = {{"adjustSpeed", true}, {"speedMin", 1.5}, {"speedMax", 1.5}};
         return o;
       },
       {.sound = true, .in_sync_at = "25/1"},
       &Fixtures::talk_record},
  });
}

// Real-world shapes of sources: odd sizes, other pixel formats, joins of pictures of other
// shapes, a source without sound, a rate that is not whole.
TEST(ffmpeg_builder, ffmpeg_renders_sources_of_every_shape) {
  auto joined = [](std::string clip, std::string mode, bool zoom) {
    json o = zoom ? parse("{" + kZoom + "}") : json::object();
    o["videoConcatOptions"] = {
        {"enableConcat", true}, {"concatVideoPath", clip}, {"concatMode", mode}};
    return o;
  };
  // Sizes follow from even sides. The 97x65 clip at a height of 48 would be 71.6 wide and takes
  // 72, so beside the 64 of the red source the join is 136 wide. A source of 97x65 itself becomes
  // 96x64: two side by side give 192x64, two stacked give 96x128.
  run_rows({
      {"a clip of 97x65 joined side by side keeps both shapes",
       [&](const Fixtures& f) { return joined(f.odd_blue, "horizontal", false); },
       {.size = std::pair{136, 48}, .join_extents = std::pair{64, 72}},
       &Fixtures::red_record},
      {"so it does with zoom",
       [&](const Fixtures& f) { return joined(f.odd_blue, "horizontal", true); },
       {.size = std::pair{136, 48}, .join_extents = std::pair{64, 72}},
       &Fixtures::red_record},
      {"a source of 97x65 joined with a clip of 97x65",
       [&](const Fixtures& f) { return joined(f.odd_blue, "horizontal", true); },
       {.size = std::pair{192, 64}, .join_extents = std::pair{96, 96}},
       &Fixtures::odd_red_record},
      {"and stacked",
       [&](const Fixtures& f) { return joined(f.odd_blue, "vertical", false); },
       {.size = std::pair{96, 128}, .join_extents = std::pair{64, 64}, .stacked = true},
       &Fixtures::odd_red_record},
      {"and stacked with zoom",
       [&](const Fixtures& f) { return joined(f.odd_blue, "vertical", true); },
       {.size = std::pair{96, 128}, .join_extents = std::pair{64, 64}, .stacked = true},
       &Fixtures::odd_red_record},
      {"a source without sound gets the music as its sound",
       [](const Fixtures& f) {
         // The source here is the silent clip, so any sound found in the output must come from the
         // music.
         return json{{"audioOptions", {{"addBackgroundMusic", true}, {"musicFile", f.music}}}};
       },
       {.sound = true},
       &Fixtures::clip_record},
      {"a 4:2:0 source of 321x241",
       [](const Fixtures&) { return parse("{}"); },
       {.size = std::pair{320, 240}},
       &Fixtures::odd_420_record},
      {"a 4:4:4 source",
       [](const Fixtures&) { return parse("{}"); },
       {.size = std::pair{64, 48}},
       &Fixtures::even_444_record},
      {"an odd 4:4:4 source with a watermark",
       [](const Fixtures& f) {
         // The 65x49 source has to lose one column and one row to become 64x48, with the overlay
         // in the same graph.
         return json{
             {"watermarkOptions", {{"mediaWatermark", true}, {"watermarkFile", f.watermark}}}};
       },
       {.size = std::pair{64, 48}},
       &Fixtures::odd_444_record},
      {"an odd 4:4:4 source joined",
       [&](const Fixtures& f) { return joined(f.clip, "horizontal", false); },
       {.size = std::pair{128, 48}},
       &Fixtures::odd_444_record},
      {"a 10-bit source",
       [](const Fixtures&) { return parse("{}"); },
       {},
       &Fixtures::ten_bit_record},
      {"a source at 30000/1001 with zoom keeps picture and sound together",
       [](const Fixtures&) { return parse("{" + kZoom + "}"); },
       {.sound = true, .in_sync_at = "30000/1001"},
       &Fixtures::ntsc_record},
  });
}

// Texts and colours from the page end up inside a filter graph, where quotes, commas, colons,
// semicolons and brackets have a meaning. The log has to show each as one whole value of its own
// option, with no additional filter made from it.
TEST(ffmpeg_builder, ffmpeg_keeps_hostile_texts_in_their_place) {
  run_rows({
      {"a text with quotes, percent signs and graph separators",
       [](const Fixtures&) {
         // The length is given because the literal holds a zero byte, at which a plain conversion
         // would stop. The expected value lacks that byte and has a backslash before the percent
         // sign, which drawtext would otherwise expand.
         return json{{"scrollingTextOptions",
                      {{"enable", true}, {"text", std::string("it's 50% a:b,c;d[e]\0!", 21)}}}};
       },
       {.in_log = {"Setting 'text' to value 'it's 50\\% a:b,c;d[e]!'"}, .not_in_log = {"Stray %"}}},
      {"a text that tries to add a source",
       [](const Fixtures&) {
         // Read as graph syntax, the quote would end the text and the semicolon would start a
         // movie source. ffmpeg names filters from a graph "Parsed_" plus the filter's name, so
         // the absence of "Parsed_movie" shows that none was made.
         return json{{"scrollingTextOptions",
                      {{"enable", true}, {"text", "x';movie=/etc/passwd[m];[vout][m]overlay"}}}};
       },
       {.in_log = {"Setting 'text' to value 'x';movie=/etc/passwd[m];[vout][m]overlay'"},
        .not_in_log = {"Parsed_movie"}}},
      {"a text of 30 000 characters that take twice as many bytes written for ffmpeg",
       [](const Fixtures&) {
         // A comma separates filters in a graph and needs an escape, so the text takes at least 60
         // 000 bytes in the graph.
         return json{
             {"scrollingTextOptions", {{"enable", true}, {"text", std::string(30'000, ',')}}}};
       },
       {}},
      {"a colour that tries to add a filter fails the job alone",
       [](const Fixtures&) {
         // The whole string arrives as the value of fontcolor. It is not a colour, so ffmpeg stops
         // with an error, and the comma has started no second filter.
         return json{{"scrollingTextOptions",
                      {{"enable", true}, {"text", "x"}, {"fontColor", "#FFFFFF,drawbox"}}}};
       },
       {.succeeds = false,
        .in_log = {"Setting 'fontcolor' to value '#FFFFFF,drawbox'"},
        .not_in_log = {"Parsed_drawbox"}}},
      {"a box colour that tries to add an option",
       [](const Fixtures&) {
         // The leading # is written as 0x and the opacity is appended as @0.5. The colon stays
         // inside the value, so it does not set `text` a second time, and the job fails on the
         // unknown colour.
         return json{{"scrollingTextOptions",
                      {{"enable", true},
                       {"text", "x"},
                       {"enableBackground", true},
                       {"backgroundColor", "#000000:text=y"}}}};
       },
       {.succeeds = false, .in_log = {"Setting 'boxcolor' to value '0x000000:text=y@0.5'"}}},
  });
}

// The colour of each frame of the output's picture, shrunk to one pixel: red, green, blue.
std::vector<std::array<int, 3>> frame_colours(const fs::path& output) {
  // Scaling to one pixel blends a frame into a single colour, so the raw output is three bytes for
  // each frame.
  auto frames = test::run_program({"ffmpeg", "-v", "error", "-i", output.string(), "-vf",
                                   "scale=1:1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  std::vector<std::array<int, 3>> colours;
  // The bound is checked for a whole triple, so empty output gives no colours and a cut-off last
  // pixel is ignored.
  for (std::size_t i = 0; i + 3 <= frames.out.size(); i += 3) {
    const auto* p = reinterpret_cast<const unsigned char*>(frames.out.data()) + i;
    colours.push_back({p[0], p[1], p[2]});
  }
  return colours;
}

// Inputs whose names ffmpeg would read as protocols are read as the files of those names. The
// source's name is that of a concatenation of two clips that stand beside it (a green and a
// blue one); for the other inputs only the file of the whole name exists.
TEST(ffmpeg_builder, ffmpeg_reads_inputs_named_as_protocols_as_files) {
  const Fixtures& f = fixtures();
  test::TempDir dir;
  // The inputs are named relative to this folder. A protocol is recognised only at the start of a
  // name, so a full path beginning with a slash would not put the case to the test.
  test::ScopedWorkingDir inside(dir.path());
  // MPEG-TS with sound like the source's, so that a concatenation of both would play one after
  // the other.
  for (auto [colour, name] : {std::pair{"green", "a.mp4"}, std::pair{"blue", "b.mp4"}}) {
    // The explicit mpegts format overrides the .mp4 ending. Transport streams can be read one
    // after another as plain bytes, which is what the concat protocol does; MP4 files cannot.
    make({"-f", "lavfi", "-i", fmt::format("color={}:size=64x48:rate=10:duration=1", colour), "-f",
          "lavfi", "-i", "sine=frequency=440:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p",
          "-f", "mpegts"},
         name);
  }
  const std::string concatenation = "concat:a.mp4|b.mp4";
  for (const std::string& name : {concatenation, std::string("-")}) {
    // The red clip is stored under both names. ffmpeg takes a bare "-" as standard input, so that
    // name also has to be passed in a form that means a file.
    fs::copy_file(f.red, name);
  }
  // No c.mp4 or d.mp4 exists, so reading this name as a protocol would fail the run, and the exit
  // code is enough to tell. The same holds for the music and the watermark below.
  fs::copy_file(f.clip, "concat:c.mp4|d.mp4");
  fs::copy_file(fs::path(f.music) / "tone.wav", "concat:m.wav|n.wav");
  fs::copy_file(f.watermark, "concat:50%w.png|x.png");
  struct Row {
    std::string name;
    std::string source;
    json options;
  };
  const Row rows[] = {
      {"a source named as a concatenation", concatenation, json::object()},
      {"a source named as standard input", "-", json::object()},
      {"a joined clip",
       "-",
       {{"videoConcatOptions",
         {{"enableConcat", true}, {"concatVideoPath", "concat:c.mp4|d.mp4"}}}}},
      {"music",
       "-",
       {{"audioOptions", {{"addBackgroundMusic", true}, {"musicFile", "concat:m.wav|n.wav"}}}}},
      {"a watermark",
       "-",
       {{"watermarkOptions",
         {{"mediaWatermark", true}, {"watermarkFile", "concat:50%w.png|x.png"}}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Only the path is replaced: the files under the new names are copies of the red clip, so its
    // probed streams and format still describe them.
    json video = f.red_record;
    video["path"] = row.source;
    fs::path output = dir.path() / "out.mp4";
    auto read = read_prepare_ffmpeg_request(
        {{"video", video}, {"outputPath", output.string()}, {"options", row.options}});
    ASSERT_TRUE(read.ok()) << read.error();
    auto built = build_ffmpeg_args(*read, "libx264");
    ASSERT_TRUE(built.ok()) << built.error();
    std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
    argv.insert(argv.end(), built->args.begin(), built->args.end());
    auto run = test::run_program(argv);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto colours = frame_colours(output);
    EXPECT_FALSE(colours.empty());
    // The other rows add a clip, music or an image, so only these two have to show the source
    // alone. Its 1.5 seconds give 15 frames, while the two clips played in a row would give 20,
    // first green and then blue.
    if (row.options.empty()) {
      // Every frame is the red of the file of that name: nothing of the two clips.
      EXPECT_EQ(colours.size(), 15u);
      for (const auto& [r, g, b] : colours) {
        // The limits are wide because encoding and the conversion from YUV shift the values, yet
        // neither green nor blue can meet them.
        EXPECT_TRUE(r > 150 && g < 100 && b < 100) << r << " " << g << " " << b;
      }
    }
  }
}

}  // namespace
}  // namespace zc
