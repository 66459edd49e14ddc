/*
 * Checks how a prepare request becomes an ffmpeg command line, an output duration, encoder
 * arguments and a list of feature names. request_with makes a request from JSON options and a
 * patched source record, and answers lays out scripted random values in the order the builder
 * draws them. build_ffmpeg_args takes both, and its arguments are compared whole or searched for
 * telling parts. The expected texts share the jitter constants, so one changed filter or range
 * shows up in many rows. The script is consumed in sequence, so a draw that is added or moved in
 * the builder shifts the values after it.
 */
#include "engine/ffmpeg_builder.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/encoder_args.h"
#include "support/scripted_random.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace zc {
namespace {

using test::Args;
using test::concat;
using test::kNvencArgs;

// Has to stay equal to the path inside request_with, because the expected command lines name it
// after "-i". It begins with "/" and is therefore expected unchanged, without a "file:" prefix.
const std::string kSource = "/src/a.mp4";
const std::string kOutput = "/out/a_1.mp4";

// A 64 x 48 source of 1.5 seconds with sound, the given options, and the video record changed
// by a JSON merge patch.
PrepareFFmpegRequest request_with(const std::string& options, const std::string& video = "{}") {
  // The duration is text here, while many patches replace it with a number such as 15.2; both
  // forms have to be read.
  json record = json::parse(R"({"path": "/src/a.mp4", "format": {"duration": "1.500000"},
    "streams": [{"codec_type": "video", "coded_width": 64, "coded_height": 48},
                {"codec_type": "audio"}]})");
  // A merge patch merges objects member by member but replaces an array whole. A row that changes
  // "streams" must therefore list every stream it wants, and one that lists only a video stream
  // describes a source without sound.
  record.merge_patch(json::parse(video));
  json request = {{"video", record}, {"outputPath", kOutput}, {"options", json::parse(options)}};
  auto read = read_prepare_ffmpeg_request(request);
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns one. On a failed read the caller gets a default request, and the failure is already
  // recorded.
  EXPECT_TRUE(read.ok()) << read.error();
  return read.ok() ? *read : PrepareFFmpegRequest{};
}

// The always-present picture jitter: eq, then the zoom when on, then unsharp, hqdn3d, noise,
// and the even 4:2:0 picture.
const std::string kEq = "eq=brightness=0.01:contrast=1.02:saturation=0.98";
// Holds three drawn values: 1.1 is used for both the luma and the chroma amount, 6.5 is the second
// hqdn3d number and 3.25 the noise strength. The crop drops an odd last column or row, for example
// 97 x 65 becomes 96 x 64. Kept apart from kEq because the zoom goes between the two.
const std::string kAfterZoom =
    "unsharp=luma_msize_x=5:luma_msize_y=5:luma_amount=1.1:chroma_msize_x=5:chroma_msize_y=5:"
    "chroma_amount=1.1,hqdn3d=1.5:6.5:6:6,noise=alls=3.25:allf=t,"
    "crop=trunc(iw/2)*2:trunc(ih/2)*2,format=yuv420p";
const std::string kJitter = kEq + "," + kAfterZoom;

// Builds the script in draw order: the values drawn before the picture jitter, three for eq, those
// of the zoom, then one each for unsharp, hqdn3d and noise. With both lists empty that is 0.01,
// 1.02, 0.98, 1.1, 6.5, 3.25, the numbers written in kEq and kAfterZoom. Change these together
// with those constants.
std::vector<double> answers(std::vector<double> before, const std::vector<double>& zoom = {}) {
  before.insert(before.end(), {0.01, 1.02, 0.98});
  before.insert(before.end(), zoom.begin(), zoom.end());
  before.insert(before.end(), {1.1, 6.5, 3.25});
  return before;
}

// The value of "-filter_complex".
std::string graph_of(const Args& args) {
  // Gives an empty string when the option is missing or is the last argument, so a search in the
  // result fails with a readable message instead of reading past the end.
  auto at = std::find(args.begin(), args.end(), "-filter_complex");
  return at != args.end() && at + 1 != args.end() ? *(at + 1) : "";
}

// Covers which stream counts as the picture and what it must have. The type is matched in exact
// case, so "Video" is not a video stream. The first video stream decides: in the third row it has
// no width, and the complete one after it is not used instead.
TEST(ffmpeg_builder, source_stream_errors) {
  struct Row {
    std::string streams;
    std::string error;
  };
  const Row rows[] = {
      {"[]", "No video stream found"},
      {R"([{"codec_type": "Video", "coded_width": 64, "coded_height": 48}])",
       "No video stream found"},
      {R"([{"codec_type": "audio"}, {"codec_type": "video", "coded_height": 48},
           {"codec_type": "video", "coded_width": 64, "coded_height": 48}])",
       "No width"},
      {R"([{"codec_type": "video", "coded_width": 64}])", "No height"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.streams);
    test::ScriptedRandom random({});
    // Speed adjustment is on because it needs a random draw. An empty list of calls then proves
    // that the stream is checked before anything is drawn.
    auto built = build_ffmpeg_args(request_with(R"({"videoSpeedOptions": {"adjustSpeed": true}})",
                                                R"({"streams": )" + row.streams + "}"),
                                   "libx264", random);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), row.error);
    EXPECT_TRUE(random.calls().empty());
  }
}

// Gives an empty string when times is zero or negative, as the loop does not run.
std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += text;
  }
  return out;
}

// Options that overlay `text`.
std::string long_text(const std::string& text) {
  // Built as JSON and dumped, not pasted into a literal, so that quotes or backslashes in the text
  // would be escaped.
  return json{{"scrollingTextOptions", {{"enable", true}, {"text", text}}}}.dump();
}

// Options that write the metadata of the output: members of customMetadata and customFields.
std::string custom_metadata(const std::map<std::string, std::string>& members,
                            const std::vector<std::pair<std::string, std::string>>& fields) {
  // Both containers start out empty but present, so a caller can fill one and leave the other as a
  // valid empty object or array. The members come from a map and so have unique names, while the
  // fields are a list that keeps its order and may repeat a key.
  json options = {{"metadataMode", "custom"},
                  {"customMetadata", json::object()},
                  {"customFields", json::array()}};
  for (const auto& [name, value] : members) {
    options["customMetadata"][name] = value;
  }
  for (const auto& [key, value] : fields) {
    options["customFields"].push_back({{"key", key}, {"value", value}});
  }
  return json{{"metadataOptions", options}}.dump();
}

// Requests whose output would hold no frame, whose join cannot be zoomed without the clip's
// size, or whose overlay text or metadata cannot be passed to ffmpeg, are refused with a text.
TEST(ffmpeg_builder, refused_requests) {
  struct Row {
    std::string options;
    std::string video;
    // Exactly the values drawn before the refusal. A speed row needs its speed, because the output
    // duration is the source duration divided by it; the other rows are refused before any
    // scripted value is needed.
    std::vector<double> answers;
    std::string error;
  };
  // JSON has no literal for a value that is not a number, so the limits are given as the text
  // "nan".
  const std::string speed = R"({"videoSpeedOptions": {"adjustSpeed": true, "speedMin": "nan",
                                                        "speedMax": "nan"}})";
  // 0.0004 seconds is above zero, but "-t" is written with three decimals and would read 0.000.
  // Speed 0 gives 1.5 / 0 = inf, and speed 0.5 turns 9000000000000 seconds into 18000000000000.
  // The overlay text is measured as written: "a:b," grows from 4 to 6 bytes, so 25000 copies take
  // 150000. Metadata is measured with its key and "=": 5 + 1 + 204800 = 204806, and 7 + 1 + 131064
  // = 131072, one byte over. A key of 41 letters is cut to 40 and "..." in the message, but
  // counted in full: 41 + 1 + 131071 = 131113.
  const Row rows[] = {
      {"{}", R"({"format": {"duration": 0}})", {}, "Invalid output duration: 0 seconds"},
      {"{}", R"({"format": {"duration": -1.5}})", {}, "Invalid output duration: -1.5 seconds"},
      {"{}", R"({"format": {"duration": 0.0004}})", {}, "Invalid output duration: 0.0004 seconds"},
      {R"({"videoSpeedOptions": {"adjustSpeed": true, "speedMin": 0, "speedMax": 0}})",
       "{}",
       {0},
       "Invalid output duration: inf seconds"},
      {R"({"videoSpeedOptions": {"adjustSpeed": true, "speedMin": 0.5, "speedMax": 0.5}})",
       R"({"format": {"duration": 9000000000000}})",
       {0.5},
       "Invalid output duration: 18000000000000 seconds"},
      {speed, "{}", {std::nan("")}, "Invalid output duration: NaN seconds"},
      {R"({"videoConcatOptions": {"enableConcat": true, "concatVideoPath": "/c.mp4"},
          "randomScalingOptions": {"enableRandomScaling": true}})",
       "{}",
       {},
       "No size of the joined clip"},
      {long_text(std::string(100'000, 'a')),
       "{}",
       {},
       "The overlay text is too long: written for ffmpeg it takes 100000 bytes, and at most 98303 "
       "fit"},
      {long_text(repeated("a:b,", 25'000)),
       "{}",
       {},
       "The overlay text is too long: written for ffmpeg it takes 150000 bytes, and at most 98303 "
       "fit"},
      {custom_metadata({{"title", std::string(200 * 1024, 'a')}}, {}),
       "{}",
       {},
       "The metadata field `title` is too long: written for ffmpeg it takes 204806 bytes, and at "
       "most 131071 fit"},
      {custom_metadata({}, {{"comment", std::string(131'064, 'a')}}),
       "{}",
       {},
       "The metadata field `comment` is too long: written for ffmpeg it takes 131072 bytes, and "
       "at most 131071 fit"},
      {custom_metadata({{repeated("k", 41), std::string(131'071, 'a')}}, {}),
       "{}",
       {},
       "The metadata field `" + repeated("k", 40) +
           "...` is too long: written for ffmpeg it takes "
           "131113 bytes, and at most 131071 fit"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    // The script holds no jitter values, since these refusals are expected before the jitter is
    // drawn. The clip size is left out of the call as well, which is what makes the row with a
    // join and a zoom fail.
    test::ScriptedRandom random(row.answers);
    auto built = build_ffmpeg_args(request_with(row.options, row.video), "libx264", random);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), row.error);
    // Shows that the speed really was drawn before the duration was refused, and not that the
    // request failed earlier for another reason.
    EXPECT_TRUE(random.used_all());
  }
}

// A metadata argument of the longest length the system takes is passed; metadata that is not
// written is not measured.
TEST(ffmpeg_builder, metadata_up_to_the_argument_limit_is_passed) {
  // "comment=" is 8 bytes, so 8 + 131063 = 131071, exactly the most that fits. One more letter is
  // the refused row in the test above.
  const std::string longest = "comment=" + std::string(131'063, 'a');
  auto built = build_ffmpeg_args(
      request_with(custom_metadata({}, {{"comment", std::string(131'063, 'a')}})), "libx264");
  ASSERT_TRUE(built.ok()) << built.error();
  // Only this one argument is looked for. No scripted random is passed, so the drawn numbers in
  // the filter graph are not known here and the whole line cannot be compared.
  EXPECT_NE(std::find(built->args.begin(), built->args.end(), longest), built->args.end());
  json removed = json::parse(custom_metadata({{"title", std::string(200 * 1024, 'a')}}, {}));
  // The same title of 204800 letters is refused in "custom" mode. Switching to "remove" keeps the
  // entry in the request but writes none of it, so the length must not matter.
  removed["metadataOptions"]["metadataMode"] = "remove";
  built = build_ffmpeg_args(request_with(removed.dump()), "libx264");
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(std::find(built->args.begin(), built->args.end(), "-metadata"), built->args.end());
}

// An output path that begins with "-" would be read as an option.
TEST(ffmpeg_builder, output_path_is_passed_as_a_file) {
  auto request = request_with("{}");
  // Set on the finished request because request_with fixes the output path to kOutput.
  request.output_path = "-version";
  test::ScriptedRandom random(answers({}));
  auto built = build_ffmpeg_args(request, "libx264", random);
  ASSERT_TRUE(built.ok()) << built.error();
  // The output is the last argument of the command line, after the encoder options, so back() is
  // the place to look.
  EXPECT_EQ(built->args.back(), "file:-version");
}

// The values given to "-i", in order.
Args inputs_of(const Args& args) {
  // Collects only what follows an "-i", so that options in front of an input, such as
  // "-stream_loop", do not matter. An "-i" at the very end has no value and is skipped.
  Args inputs;
  for (auto at = args.begin(); at != args.end(); ++at) {
    if (*at == "-i" && at + 1 != args.end()) {
      inputs.push_back(*(at + 1));
    }
  }
  return inputs;
}

// A name that is not absolute could be read as one of ffmpeg's protocols ("concat:", "pipe:",
// "subfile,", "-" for standard input): every input is read as the file of that name.
TEST(ffmpeg_builder, input_paths_are_passed_as_files) {
  test::TempDir dir;
  // Makes the relative names below resolve inside the temporary folder. Declared after dir, it is
  // destroyed first, so the change of folder ends before the folder object does.
  test::ScopedWorkingDir inside(dir.path());
  // Only the two music files are created on disk. The source, the joined clip and the watermarks
  // are names that the test never creates, and their rows still have to build.
  std::ofstream("concat:a.mp3|b.mp3") << "x";
  // The folder holds a single file, so the pick is certain even though no scripted random is
  // passed.
  std::filesystem::create_directory("tunes");
  std::ofstream("tunes/pipe:1.wav") << "x";
  struct Row {
    std::string name;
    std::string options;
    std::string source;
    Args inputs;
  };
  // Wraps the members in one named group of options, such as {"audioOptions": {...}}. The members
  // come without their braces.
  auto with = [](std::string group, std::string members) {
    return R"({")" + group + R"(": {)" + members + "}}";
  };
  // The first character decides: a name that begins with "/" stays as it is, even with "concat:"
  // further on, while a relative one gets "file:" in front. For music picked from a folder the
  // prefix goes before the joined path, giving "file:tunes/pipe:1.wav".
  const Row rows[] = {
      {"a source named as a concatenation",
       "{}",
       "concat:a.mp4|b.mp4",
       {"file:concat:a.mp4|b.mp4"}},
      {"standard input as the source", "{}", "-", {"file:-"}},
      {"a pipe as the source", "{}", "pipe:0", {"file:pipe:0"}},
      {"a relative source", "{}", "clips/a.mp4", {"file:clips/a.mp4"}},
      {"an absolute source as it is", "{}", "/src/concat:a.mp4|b.mp4", {"/src/concat:a.mp4|b.mp4"}},
      {"a joined clip named as a pipe",
       with("videoConcatOptions", R"("enableConcat": true, "concatVideoPath": "pipe:0")"),
       kSource,
       {kSource, "file:pipe:0"}},
      {"music named as a concatenation",
       with("audioOptions", R"("addBackgroundMusic": true, "musicFile": "concat:a.mp3|b.mp3")"),
       kSource,
       {kSource, "file:concat:a.mp3|b.mp3"}},
      {"music picked from a relative folder",
       with("audioOptions", R"("addBackgroundMusic": true, "musicFile": "tunes")"),
       kSource,
       {kSource, "file:tunes/pipe:1.wav"}},
      {"a watermark named as a part of another file",
       with("watermarkOptions",
            R"("mediaWatermark": true, "watermarkFile": "subfile,,start,0,end,9,,:/w.png")"),
       kSource,
       {kSource, "file:subfile,,start,0,end,9,,:/w.png"}},
      {"a watermark image whose relative name holds a pattern",
       with("watermarkOptions", R"("mediaWatermark": true, "watermarkFile": "w/50%d.png")"),
       kSource,
       {kSource, "file:w/50%d.png"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The patch replaces the path alone and leaves the duration and streams of the record as they
    // were. Drawn values cannot be predicted here, which is why only the inputs are compared.
    auto built =
        build_ffmpeg_args(request_with(row.options, json{{"path", row.source}}.dump()), "libx264");
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_EQ(inputs_of(built->args), row.inputs);
  }
}

// The smallest command line, with every option off: one input, the jitter, the source's own sound
// and a time limit. It also pins the ranges of the six draws that happen in any variant, in the
// order eq brightness, contrast and saturation, unsharp, hqdn3d, noise.
TEST(ffmpeg_builder, plain_variant) {
  test::ScriptedRandom random(answers({}));
  auto built =
      build_ffmpeg_args(request_with("{}", R"({"format": {"duration": 15.2}})"), "libx264", random);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(built->args, (Args{"-hide_banner", "-y", "-i", kSource, "-filter_complex",
                               "[0:v]" + kJitter + "[vout]", "-map", "[vout]", "-map", "0:a", "-t",
                               "15.200", kOutput}));
  // Compared exactly because without a speed change the probed duration passes through unaltered;
  // only the "-t" text is rounded to three decimals.
  EXPECT_EQ(built->output_duration, 15.2);
  EXPECT_EQ(random.calls(), (std::vector<std::string>{"uniform -0.05 0.05", "uniform 0.95 1.05",
                                                      "uniform 0.95 1.05", "uniform 1 1.2",
                                                      "uniform 4 10", "uniform 1 10"}));
}

// Joins, music, watermark, speed and metadata removal together, to pin how the inputs are
// numbered: 0 source, 1 clip, 2 music, 3 watermark. The graph refers to inputs by these numbers,
// so the order of the "-i" arguments and labels such as [2:a] and [3:v] must change together.
TEST(ffmpeg_builder, full_variant) {
  test::TempDir music;
  // One byte is enough, because the build has to succeed without any playable sound in the file.
  std::ofstream(music.path() / "song.mp3") << "x";
  std::string options = R"({
    "videoConcatOptions": {"enableConcat": true, "concatVideoPath": "/clips/c.mp4",
                           "concatMode": "horizontal"},
    "audioOptions": {"addBackgroundMusic": true, "musicFile": ")" +
                        music.path().string() + R"("},
    "watermarkOptions": {"mediaWatermark": true, "watermarkFile": "/marks/w.png",
                         "watermarkSize": 15, "watermarkOpacity": 0.8},
    "videoSpeedOptions": {"adjustSpeed": true},
    "metadataOptions": {"metadataMode": "remove"}})";
  // In draw order: 0 is the index of the music file in its folder, 1.1 the speed and 0.3 the music
  // volume. The six jitter values follow.
  test::ScriptedRandom random(answers({0, 1.1, 0.3}));
  auto built =
      build_ffmpeg_args(request_with(options, R"({"format": {"duration": 15.2}, "streams": [
        {"codec_type": "video", "coded_width": 1080, "coded_height": 1920},
        {"codec_type": "audio"}]})"),
                        "h264_nvenc", random);
  ASSERT_TRUE(built.ok()) << built.error();
  // The speed is applied after the join, on [v], so both halves change pace together; 1 / 1.1
  // gives the setpts factor. atempo acts on the source's sound alone, before the mix, so the music
  // keeps its own pace. The watermark comes last and is not jittered, and its size of 15 becomes
  // the factor 0.15.
  const std::string graph =
      "[0:v]fps=30,scale=-2:1920:1[v0];[1:v]fps=30,scale=-2:1920:1[v1];"
      "[v0][v1]hstack=inputs=2[v];[0:a]atempo=1.1[a0];[2:a]volume=0.3[a1];"
      "[a0][a1]amix=inputs=2:duration=longest[aout];"
      "[v]setpts=0.9090909090909091*PTS," +
      kJitter +
      "[vout];[3:v]scale=iw*0.15:-1,format=rgba,colorchannelmixer=aa=0.8[watermark];"
      "[vout][watermark]overlay=main_w-overlay_w-10:main_h-overlay_h-10[final]";
  // The clip, the music and the watermark loop without end, so they cannot finish the output
  // themselves. "-t" does that, with 15.2 / 1.1 = 13.818 seconds, and so must be present on every
  // such line.
  EXPECT_EQ(built->args, concat({{"-hide_banner",
                                  "-y",
                                  "-i",
                                  kSource,
                                  "-stream_loop",
                                  "-1",
                                  "-i",
                                  "/clips/c.mp4",
                                  "-stream_loop",
                                  "-1",
                                  "-i",
                                  (music.path() / "song.mp3").string(),
                                  "-stream_loop",
                                  "-1",
                                  "-i",
                                  "/marks/w.png",
                                  "-filter_complex",
                                  graph,
                                  "-map",
                                  "[final]",
                                  "-map",
                                  "[aout]",
                                  "-t",
                                  "13.818",
                                  "-map_metadata",
                                  "-1"},
                                 kNvencArgs,
                                 {kOutput}}));
  // The reported duration keeps full precision; only the argument is cut to milliseconds.
  EXPECT_EQ(built->output_duration, 15.2 / 1.1);
  EXPECT_TRUE(random.used_all());
}

// Each row compares the complete command line, so a stray or missing argument fails as surely as a
// wrong value. Options that are switched on but lack their clip, text, subtitle, music or
// watermark file must give the same line as no options at all.
TEST(ffmpeg_builder, command_lines_for_options) {
  test::TempDir dir;
  const std::string music = (dir.path() / "tune.wav").string();
  std::ofstream(music) << "x";
  const Args clip = {"-stream_loop", "-1", "-i", "/c.mp4"};
  // The ending when the source's sound is passed through untouched: it is mapped straight from
  // input 0 and not from a filter label. 1.500 is the unchanged duration of the default record.
  const Args keep_sound = {"-map", "[vout]", "-map", "0:a", "-t", "1.500"};
  const std::string plain = "[0:v]" + kJitter + "[vout]";
  // Both pictures get the same rate and the same scale, because the stack filters need one side
  // equal: the height for hstack, the width for vstack. The -2 in a scale such as "-2:48" lets
  // ffmpeg derive the other side as an even number.
  auto join_graph = [](std::string rate, std::string scale, std::string stack = "hstack") {
    return "[0:v]fps=" + rate + ",scale=" + scale + ":1[v0];[1:v]fps=" + rate + ",scale=" + scale +
           ":1[v1];[v0][v1]" + stack + "=inputs=2[v];[v]" + kJitter + "[vout]";
  };
  // Takes the input number because it depends on what comes before: 1 with a watermark alone, 2
  // when music is added too.
  auto watermark_on = [](int input) {
    return ";[" + std::to_string(input) +
           ":v]scale=iw*0.1:-1,format=rgba,colorchannelmixer=aa=0.8[watermark];"
           "[vout][watermark]overlay=main_w-overlay_w-10:main_h-overlay_h-10[final]";
  };
  struct Row {
    std::string name;
    std::string options;
    std::string video;
    // Values drawn ahead of the jitter. A speed draw is taken even when the range is a single
    // point or the result rounds to 1, so those rows list one as well.
    std::vector<double> before;
    // Arguments between the source and "-filter_complex": the further inputs with the options in
    // front of them.
    Args inputs;
    std::string graph;
    // Everything from the first "-map" up to the output path, which the loop adds itself.
    Args after;
  };
  // A join of the clip, in `mode` when set.
  auto join = [&](std::string name, std::optional<std::string> mode, std::string video,
                  std::string graph, Args after) {
    // The closing brace is left off so that the mode can be appended; "}}" below closes both this
    // object and the one around it. Inside the lambda this string hides the function concat.
    std::string concat = R"({"enableConcat": true, "concatVideoPath": "/c.mp4")";
    // Without a mode the member is absent, which is not the same as an unknown one: a missing mode
    // joins side by side, while "vertical" or "Horizontal" stacks.
    if (mode) {
      concat += R"(, "concatMode": ")" + *mode + '"';
    }
    return Row{std::move(name),
               R"({"videoConcatOptions": )" + concat + "}}",
               std::move(video),
               {},
               clip,
               std::move(graph),
               std::move(after)};
  };
  // A speed is rounded to two decimals: 1.246 becomes 1.25, so setpts is 1 / 1.25 = 0.8 and 10
  // seconds become 8.000, while 1.004 becomes 1 and adds no filter. A fade takes at most a quarter
  // of the output: of 2 seconds that is 0.5, so draws of 1.5 and 1.7 both become 0.5 and the
  // fade-out starts at 1.5. At speed 2, 10 seconds become 5 and a fade-out of 1 starts at 4. A
  // join rate above 240 becomes 240; zero, negative or NaN becomes 30.
  const Row rows[] = {
      {"nothing on", "{}", "{}", {}, {}, plain, keep_sound},
      join("a join in any mode but horizontal is stacked at the source's width", "vertical", "{}",
           join_graph("30", "64:-2", "vstack"), keep_sound),
      join("mode names are exact", "Horizontal", "{}", join_graph("30", "64:-2", "vstack"),
           keep_sound),
      join("a join without mode stands side by side at the source's rate and height", std::nullopt,
           R"({"fps": 25})", join_graph("25", "-2:48"), keep_sound),
      join("a join of a source turned a quarter uses the displayed height", std::nullopt,
           R"({"streams": [{"codec_type": "video", "coded_width": 64, "coded_height": 48,
                        "side_data_list": [{"rotation": -90}]}, {"codec_type": "audio"}]})",
           join_graph("30", "-2:64"), keep_sound),
      {"a join switched on without a clip",
       R"({"videoConcatOptions": {"enableConcat": true, "concatMode": "vertical"}})",
       "{}",
       {},
       {},
       plain,
       keep_sound},
      {"a speed range of one point 1 changes nothing",
       R"({"videoSpeedOptions": {"adjustSpeed": true, "speedMin": 1, "speedMax": 1}})",
       "{}",
       {1},
       {},
       plain,
       keep_sound},
      {"a drawn speed that rounds to 1 changes nothing",
       R"({"videoSpeedOptions": {"adjustSpeed": true}})",
       "{}",
       {1.004},
       {},
       plain,
       keep_sound},
      {"speed 1.25 over 10 seconds",
       R"({"videoSpeedOptions": {"adjustSpeed": true, "speedMin": 1.2, "speedMax": 1.3}})",
       R"({"format": {"duration": 10}})",
       {1.246},
       {},
       "[0:a]atempo=1.25[aout];[0:v]setpts=0.8*PTS," + kJitter + "[vout]",
       {"-map", "[vout]", "-map", "[aout]", "-t", "8.000"}},
      {"half speed",
       R"({"videoSpeedOptions": {"adjustSpeed": true, "speedMin": 0.5, "speedMax": 0.5}})",
       "{}",
       {0.5},
       {},
       "[0:a]atempo=0.5[aout];[0:v]setpts=2*PTS," + kJitter + "[vout]",
       {"-map", "[vout]", "-map", "[aout]", "-t", "3.000"}},
      {"a source without sound gets no sound",
       R"({"videoSpeedOptions": {"adjustSpeed": true, "speedMin": 1.5, "speedMax": 1.5}})",
       R"({"streams": [{"codec_type": "video", "coded_width": 64, "coded_height": 48}]})",
       {1.5},
       {},
       "[0:v]setpts=0.6666666666666666*PTS," + kJitter + "[vout]",
       {"-map", "[vout]", "-t", "1.000"}},
      {"custom metadata",
       R"({"metadataOptions": {"metadataMode": "custom",
           "customMetadata": {"title": "A", "artist": "", "year": 2020},
           "customFields": [{"key": "", "value": "x"}, {"key": "genre", "value": "pop"},
                            {"key": "a=b", "value": "c"}]}})",
       "{}",
       {},
       {},
       plain,
       concat({keep_sound,
               {"-map_metadata", "-1", "-metadata", "title=A", "-metadata", "genre=pop",
                "-metadata", "a=b=c"}})},
      {"removed metadata ignores the custom entries",
       R"({"metadataOptions": {"metadataMode": "remove", "customMetadata": {"title": "A"},
           "customFields": [{"key": "genre", "value": "pop"}]}})",
       "{}",
       {},
       {},
       plain,
       concat({keep_sound, {"-map_metadata", "-1"}})},
      {"metadata modes are exact",
       R"({"metadataOptions": {"metadataMode": "Custom", "customMetadata": {"title": "A"}}})",
       "{}",
       {},
       {},
       plain,
       keep_sound},
      {"fades limited to a quarter of the output",
       R"({"videoEffectsOptions": {"videoFadeEffect": true, "fadeInDurationMin": 1,
           "fadeInDurationMax": 2, "fadeOutDurationMin": 1, "fadeOutDurationMax": 2}})",
       R"({"format": {"duration": 2}})",
       {1.5, 1.7},
       {},
       "[0:v]fade=in:st=0:d=0.5,fade=out:st=1.5:d=0.5," + kJitter + "[vout]",
       {"-map", "[vout]", "-map", "0:a", "-t", "2.000"}},
      {"a fade-out in the sped-up output",
       R"({"videoSpeedOptions": {"adjustSpeed": true, "speedMin": 2, "speedMax": 2},
           "videoEffectsOptions": {"videoFadeEffect": true, "fadeInDurationMax": 0,
                                   "fadeOutDurationMin": 0.5, "fadeOutDurationMax": 1.5}})",
       R"({"format": {"duration": 10}})",
       {2, 0, 1},
       {},
       "[0:a]atempo=2[aout];[0:v]setpts=0.5*PTS,fade=out:st=4:d=1," + kJitter + "[vout]",
       {"-map", "[vout]", "-map", "[aout]", "-t", "5.000"}},
      {"burnt-in subtitles",
       R"({"subtitleOptions": {"hardcodingSubtitle": true}})",
       R"({"subtitleInfo": {"path": "/s/a.srt"}})",
       {},
       {},
       "[0:v]subtitles='/s/a.srt':force_style='FontName=Arial,FontSize=24,"
       "PrimaryColour=&H00FFFFFF,OutlineColour=&H80000000,BackColour=&H40000000,BorderStyle=1,"
       "Outline=1,Shadow=1,MarginV=20'," +
           kJitter + "[vout]",
       keep_sound},
      {"subtitles without a subtitle file",
       R"({"subtitleOptions": {"hardcodingSubtitle": true}})",
       "{}",
       {},
       {},
       plain,
       keep_sound},
      {"a text overlay without text draws nothing",
       R"({"scrollingTextOptions": {"enable": true, "scrolling": true}})",
       "{}",
       {},
       {},
       plain,
       keep_sound},
      {"music from a file and a watermark, without a join",
       R"({"audioOptions": {"addBackgroundMusic": true, "musicFile": ")" + music +
           R"("}, "watermarkOptions": {"mediaWatermark": true, "watermarkFile": "/w.png"}})",
       "{}",
       {0.3},
       {"-stream_loop", "-1", "-i", music, "-stream_loop", "-1", "-i", "/w.png"},
       "[0:a]acopy[a0];[1:a]volume=0.3[a1];[a0][a1]amix=inputs=2:duration=longest[aout];" + plain +
           ";[2:v]scale=iw*0.1:-1,format=rgba,colorchannelmixer=aa=0.8[watermark];"
           "[vout][watermark]overlay=main_w-overlay_w-10:main_h-overlay_h-10[final]",
       {"-map", "[final]", "-map", "[aout]", "-t", "1.500"}},
      {"music switched on without a file",
       R"({"audioOptions": {"addBackgroundMusic": true, "adjustVolume": true}})",
       "{}",
       {},
       {},
       plain,
       keep_sound},
      {"a silent source with music has the music alone as its sound",
       R"({"audioOptions": {"addBackgroundMusic": true, "adjustVolume": true, "musicFile": ")" +
           music + R"("}})",
       R"({"streams": [{"codec_type": "video", "coded_width": 64, "coded_height": 48}]})",
       {0.3},
       {"-stream_loop", "-1", "-i", music},
       "[1:a]volume=0.3[aout];" + plain,
       {"-map", "[vout]", "-map", "[aout]", "-t", "1.500"}},
      join("a join of an odd height stands side by side at the even height below", std::nullopt,
           R"({"streams": [{"codec_type": "video", "coded_width": 97, "coded_height": 65}]})",
           join_graph("30", "-2:64"), {"-map", "[vout]", "-t", "1.500"}),
      join("a stacked join of an odd width stands at the even width below", "vertical",
           R"({"streams": [{"codec_type": "video", "coded_width": 97, "coded_height": 65}]})",
           join_graph("30", "96:-2", "vstack"), {"-map", "[vout]", "-t", "1.500"}),
      join("a join takes the stream's exact rate", std::nullopt,
           R"({"fps": 30, "streams": [{"codec_type": "video", "coded_width": 64, "coded_height": 48,
                                   "r_frame_rate": "30000/1001"}, {"codec_type": "audio"}]})",
           join_graph("29.97002997002997", "-2:48"), keep_sound),
      join("a join at a rate beyond what the filters take", std::nullopt,
           R"({"fps": 1000, "streams": [{"codec_type": "video", "coded_width": 64,
           "coded_height": 48, "r_frame_rate": "1000/1"}, {"codec_type": "audio"}]})",
           join_graph("240", "-2:48"), keep_sound),
      join("a join at a rate of 0 takes 30", std::nullopt, R"({"fps": 0})",
           join_graph("30", "-2:48"), keep_sound),
      join("a join at a negative rate takes 30", std::nullopt, R"({"fps": -5})",
           join_graph("30", "-2:48"), keep_sound),
      join("a join at a rate that is not a number takes 30", std::nullopt,
           R"({"fps": "nan", "streams": [{"codec_type": "video", "coded_width": 64,
           "coded_height": 48, "r_frame_rate": "0/0"}, {"codec_type": "audio"}]})",
           join_graph("30", "-2:48"), keep_sound),
      {"a watermark image whose name holds a pattern is read as one image",
       R"({"watermarkOptions": {"mediaWatermark": true, "watermarkFile": "/w/50%d.png"}})",
       "{}",
       {},
       {"-stream_loop", "-1", "-f", "image2", "-pattern_type", "none", "-i", "/w/50%d.png"},
       plain + watermark_on(1),
       {"-map", "[final]", "-map", "0:a", "-t", "1.500"}},
      {"so is one whose name holds a glob, whatever the case of its extension",
       R"({"watermarkOptions": {"mediaWatermark": true, "watermarkFile": "/w/a%[b]%*.PNG"}})",
       "{}",
       {},
       {"-stream_loop", "-1", "-f", "image2", "-pattern_type", "none", "-i", "/w/a%[b]%*.PNG"},
       plain + watermark_on(1),
       {"-map", "[final]", "-map", "0:a", "-t", "1.500"}},
      {"a clip whose name holds a pattern is read by its name",
       R"({"watermarkOptions": {"mediaWatermark": true, "watermarkFile": "/w/50%d.gif"}})",
       "{}",
       {},
       {"-stream_loop", "-1", "-i", "/w/50%d.gif"},
       plain + watermark_on(1),
       {"-map", "[final]", "-map", "0:a", "-t", "1.500"}},
      {"a watermark switched on without a file",
       R"({"watermarkOptions": {"mediaWatermark": true}})",
       "{}",
       {},
       {},
       plain,
       keep_sound},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Only the values before the jitter differ from row to row; the six shared ones are appended,
    // which is why each graph can contain kJitter unchanged.
    test::ScriptedRandom random(answers(row.before));
    auto built = build_ffmpeg_args(request_with(row.options, row.video), "libx264", random);
    ASSERT_TRUE(built.ok()) << built.error();
    // The fixed start and the output path are added here, so a row states only what its options
    // change.
    EXPECT_EQ(built->args, concat({{"-hide_banner", "-y", "-i", kSource},
                                   row.inputs,
                                   {"-filter_complex", row.graph},
                                   row.after,
                                   {kOutput}}));
    EXPECT_TRUE(random.used_all());
  }
}

// Checks the frame numbers, picture size and rate handed to the zoom. The start and the length of
// a segment are each turned into frames and rounded, and the last frame is start + length - 1. At
// 30 frames per second 0.5 seconds is 15 frames, so the segment covers 15 to 29 and is divided by
// 14. At 25 both are 12.5, rounded to 13, which gives 13 to 25.
TEST(ffmpeg_builder, zoom_sizes_and_frame_rates) {
  struct Row {
    std::string name;
    std::string options;
    std::string video;
    std::vector<double> before;
    // Four draws for the one segment: its start in seconds, its zoom factor and two offsets, here
    // 0.
    std::vector<double> zoom;
    // Pieces that must each appear somewhere in the graph. The full zoom expression is not
    // compared, so its other terms are not pinned by these rows.
    std::vector<std::string> parts;
    // The size of the joined clip, given only by the rows that join; left out, it is empty.
    std::optional<PictureSize> clip;
  };
  // One segment with equal limits has a known length of 0.5 seconds, which keeps the frame numbers
  // predictable. The text has no outer braces, so rows can put other options beside it.
  const std::string zoom = R"("randomScalingOptions": {"enableRandomScaling": true,
      "segmentCount": 1, "segmentDurationMin": 0.5, "segmentDurationMax": 0.5})";
  // A join changes the size the zoom must keep. Side by side, the 96 x 64 clip is scaled to height
  // 48 and is 72 wide, so the picture is 64 + 72 = 136 by 48. Stacked at width 64 the clip would
  // be 42.67 high, made even at 42, so the picture is 64 by 48 + 42 = 90. A turn by 270 degrees
  // swaps the sides to 48 x 64, one by 180 does not. Speed 2 doubles the rate of 10 to 20, so a
  // start at 0.25 seconds is frame 5.
  const Row rows[] = {
      {"30 frames per second without a probed rate",
       "{" + zoom + "}",
       "{}",
       {},
       {0.5, 1.2, 0, 0},
       {"between(on,15,29)", "/14.0000)", ":d=1:s=64x48:fps=30.000,unsharp"}},
      {"at least 1 frame per second",
       "{" + zoom + "}",
       R"({"fps": 0.5})",
       {},
       {0.5, 1.2, 0, 0},
       {"between(on,1,1)", ":d=1:s=64x48:fps=1.000,"}},
      {"the zoom counts the frames of the sped-up picture",
       R"({"videoSpeedOptions": {"adjustSpeed": true, "speedMin": 2, "speedMax": 2}, )" + zoom +
           "}",
       R"({"fps": 10})",
       {2},
       {0.25, 1.2, 0, 0},
       {"setpts=0.5*PTS,", "between(on,5,14)", ":d=1:s=64x48:fps=20.000,"}},
      {"a source turned a quarter keeps its displayed size",
       "{" + zoom + "}",
       R"({"streams": [{"codec_type": "video", "coded_width": 64, "coded_height": 48,
                        "side_data_list": [{"side_data_type": "Display Matrix",
                                            "rotation": 270}]}]})",
       {},
       {0.5, 1.2, 0, 0},
       {":s=48x64:"}},
      {"a source turned upside down keeps its size",
       "{" + zoom + "}",
       R"({"streams": [{"codec_type": "video", "coded_width": 64, "coded_height": 48,
                        "side_data_list": [{"rotation": -180}]}]})",
       {},
       {0.5, 1.2, 0, 0},
       {":s=64x48:"}},
      {"a picture joined side by side zooms at its own size",
       R"({"videoConcatOptions": {"enableConcat": true, "concatVideoPath": "/c.mp4"}, )" + zoom +
           "}",
       "{}",
       {},
       {0.5, 1.2, 0, 0},
       {"hstack=inputs=2[v];[v]eq=", ":s=136x48:"},
       PictureSize{96, 64}},
      {"a stacked picture zooms at its own size",
       R"({"videoConcatOptions": {"enableConcat": true, "concatVideoPath": "/c.mp4",
                                  "concatMode": "vertical"}, )" +
           zoom + "}",
       "{}",
       {},
       {0.5, 1.2, 0, 0},
       {"vstack=inputs=2[v];[v]eq=", ":s=64x90:"},
       PictureSize{96, 64}},
      {"the zoom takes the frames at the stream's exact rate",
       "{" + zoom + "}",
       R"({"fps": 30, "streams": [{"codec_type": "video", "coded_width": 64, "coded_height": 48,
                                   "r_frame_rate": "30000/1001"}]})",
       {},
       {0.5, 1.2, 0, 0},
       {",fps=29.97002997002997,zoompan=", "between(on,15,29)",
        ":d=1:s=64x48:fps=29.97002997002997,unsharp"}},
      {"a stream rate beyond what the filters take leaves the probe's rate",
       "{" + zoom + "}",
       R"({"fps": 25, "streams": [{"codec_type": "video", "coded_width": 64, "coded_height": 48,
                                   "r_frame_rate": "90000/1"}]})",
       {},
       {0.5, 1.2, 0, 0},
       {",fps=25.000,zoompan=", "between(on,13,25)", ":d=1:s=64x48:fps=25.000,unsharp"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::ScriptedRandom random(answers(row.before, row.zoom));
    auto built =
        build_ffmpeg_args(request_with(row.options, row.video), "libx264", random, row.clip);
    ASSERT_TRUE(built.ok()) << built.error();
    const std::string graph = graph_of(built->args);
    for (const auto& part : row.parts) {
      // npos means the part was not found; the message then shows the part together with the whole
      // graph.
      EXPECT_NE(graph.find(part), std::string::npos) << part << " in " << graph;
    }
    EXPECT_TRUE(random.used_all());
  }
}

// Turns on everything that draws and pins the full sequence of ranges. The order matters beyond
// tidiness: some ranges depend on earlier answers, so a later step cannot simply be moved ahead.
TEST(ffmpeg_builder, draws_in_order) {
  test::TempDir music;
  // Two files, so the pick shows up as "index 2". The name that is picked is not compared.
  std::ofstream(music.path() / "a.mp3") << "x";
  std::ofstream(music.path() / "b.mp3") << "x";
  std::string options = R"({
    "videoConcatOptions": {"enableConcat": true, "concatVideoPath": "/c.mp4"},
    "audioOptions": {"addBackgroundMusic": true, "adjustVolume": true, "musicFile": ")" +
                        music.path().string() + R"("},
    "watermarkOptions": {"mediaWatermark": true, "watermarkFile": "/w.png"},
    "subtitleOptions": {"hardcodingSubtitle": true},
    "scrollingTextOptions": {"enable": true, "text": "Hi", "scrolling": true},
    "videoEffectsOptions": {"videoFadeEffect": true},
    "videoSpeedOptions": {"adjustSpeed": true, "speedMin": 0.5, "speedMax": 1.5},
    "randomScalingOptions": {"enableRandomScaling": true, "segmentCount": 1,
                             "segmentDurationMin": 0.5, "segmentDurationMax": 0.5}})";
  // Before the jitter: file index 1, speed 0.75, music volume 0.25, source volume 0.9, two whole
  // numbers for the scrolling text, then fade-in 0.2 and fade-out 0.3. The second list is the
  // zoom, drawn after eq and before unsharp. The clip size is passed because a join with a zoom is
  // refused without it.
  test::ScriptedRandom random(answers({1, 0.75, 0.25, 0.9, 2, 40, 0.2, 0.3}, {1.0, 1.1, 0.1, 0.2}));
  auto built = build_ffmpeg_args(request_with(options, R"({"subtitleInfo": {"path": "/s.srt"}})"),
                                 "libx264", random, PictureSize{64, 48});
  ASSERT_TRUE(built.ok()) << built.error();
  // The output lasts 1.5 / 0.75 = 2 seconds, so a zoom segment of 0.5 may start anywhere from 0 to
  // 1.5, which is the "uniform 0 1.5" in the list. The segment length itself has equal limits and
  // appears in no call.
  EXPECT_EQ(
      random.calls(),
      (std::vector<std::string>{
          "index 2", "uniform 0.5 1.5", "uniform 0.2 0.4", "uniform 0.8 1", "integer 1 3",
          "integer 10 80", "uniform 0 1", "uniform 0 1", "uniform -0.05 0.05", "uniform 0.95 1.05",
          "uniform 0.95 1.05", "uniform 0 1.5", "uniform 1 1.3", "uniform -0.4 0.4",
          "uniform -0.4 0.4", "uniform 1 1.2", "uniform 4 10", "uniform 1 10"}));
  EXPECT_TRUE(random.used_all());
  EXPECT_EQ(built->output_duration, 2.0);
  const std::string graph = graph_of(built->args);
  // The source's volume is set before its tempo, and the music gets a volume only.
  EXPECT_NE(graph.find("[0:a]volume=0.9,atempo=0.75[a0];[2:a]volume=0.25[a1]"), std::string::npos)
      << graph;
  // The speed comes ahead of the subtitles, and the factor is 1 / 0.75.
  EXPECT_NE(graph.find("[v]setpts=1.3333333333333333*PTS,subtitles='/s.srt'"), std::string::npos)
      << graph;
  // Text is drawn before the fades, so it fades with the picture, and the jitter comes after both.
  // The answer 40 is the scrolling speed in t*40, and the fade-out starts at 2 - 0.3 = 1.7.
  EXPECT_NE(graph.find(":x=w-mod(t*40\\,w+tw):y=h*0.40,fade=in:st=0:d=0.2,fade=out:st=1.7:d=0.3,"
                       "eq="),
            std::string::npos)
      << graph;
  // With a clip and music in place the watermark is input 3.
  EXPECT_NE(graph.find("[3:v]scale"), std::string::npos) << graph;
}

// A failed pick must not stop the build: the music is dropped, the rest of the line is written as
// usual, and the reason goes to the log.
TEST(ffmpeg_builder, music_that_cannot_be_picked_is_left_out_with_a_warning) {
  // Created ahead of the build, whose warning it is read for afterwards.
  test::LogCapture log;
  test::ScriptedRandom random(answers({}));
  auto built = build_ffmpeg_args(
      request_with(R"({"audioOptions": {"addBackgroundMusic": true, "musicFile": ""}})"), "libx264",
      random);
  ASSERT_TRUE(built.ok()) << built.error();
  // 13 is the count of a line without extras: four arguments up to the source, two for the graph,
  // four for the maps, two for the time and the output. With "-filter_complex" at index 4, right
  // after the source, no second input can have slipped in.
  EXPECT_EQ(built->args.size(), 13u);
  EXPECT_EQ(built->args.at(4), "-filter_complex");
  EXPECT_NE(log.text().find("WARN"), std::string::npos);
  EXPECT_NE(log.text().find("] Failed to select music file: Music directory does not exist: \n"),
            std::string::npos)
      << log.text();
}

// Covers which encoder names get quality arguments and how the bit rate is used. Names are matched
// in exact case, and an unlisted one gives no arguments, as "H264_NVENC" shows. Of these encoders
// only h264_videotoolbox takes the source's bit rate into account.
TEST(ffmpeg_builder, encoder_arguments) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto toolbox = [](std::string rate) {
    return Args{"-c:v", "h264_videotoolbox", "-b:v", rate, "-pix_fmt", "nv12"};
  };
  struct Row {
    std::string encoder;
    std::optional<double> bit_rate;
    Args args;
  };
  // A usable rate is rounded to a whole number, 2000000.5 giving 2000001, and held between 2000000
  // and 20000000. A rate that is missing, zero, negative or not finite gives 8000000 instead.
  // Infinity therefore does not end up at the upper limit, so the check for a usable number has to
  // come before the clamping.
  const Row rows[] = {
      {"libx264", 5e6, {}},
      {"cpu", std::nullopt, {}},
      {"", std::nullopt, {}},
      {"H264_NVENC", std::nullopt, {}},
      {"h264_nvenc", std::nullopt, kNvencArgs},
      {"h264_nvenc", 5e6, kNvencArgs},
      {"h264_qsv", 5e6, {"-c:v", "h264_qsv", "-global_quality", "23", "-pix_fmt", "nv12"}},
      {"h264_amf",
       std::nullopt,
       {"-c:v", "h264_amf", "-quality", "balanced", "-rc", "cqp", "-qp_i", "23", "-qp_p", "23",
        "-qp_b", "23", "-pix_fmt", "nv12"}},
      {"h264_videotoolbox", 5000000.4, toolbox("5000000")},
      {"h264_videotoolbox", 2000000.5, toolbox("2000001")},
      {"h264_videotoolbox", 1e6, toolbox("2000000")},
      {"h264_videotoolbox", 5e7, toolbox("20000000")},
      {"h264_videotoolbox", std::nullopt, toolbox("8000000")},
      {"h264_videotoolbox", 0, toolbox("8000000")},
      {"h264_videotoolbox", -5e6, toolbox("8000000")},
      {"h264_videotoolbox", nan, toolbox("8000000")},
      {"h264_videotoolbox", inf, toolbox("8000000")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.encoder);
    EXPECT_EQ(encoder_quality_args(row.encoder, row.bit_rate), row.args);
  }
}

// The names follow the switches, not whether a feature can do its work: "concat" and "watermark"
// are listed although no clip or image is given. The source record has no subtitle file, and no
// subtitle name is expected. Metadata modes are matched in exact case, so "Remove" gives no name.
TEST(ffmpeg_builder, enabled_feature_names) {
  const std::string all_on = R"({
    "videoEffectsOptions": {"videoFadeEffect": true},
    "videoSpeedOptions": {"adjustSpeed": true},
    "randomScalingOptions": {"enableRandomScaling": true},
    "videoConcatOptions": {"enableConcat": true},
    "audioOptions": {"adjustVolume": true, "addBackgroundMusic": true, "musicFile": "/none"},
    "watermarkOptions": {"mediaWatermark": true},
    "subtitleOptions": {"hardcodingSubtitle": true},
    "scrollingTextOptions": {"enable": true},
    "metadataOptions": {"metadataMode": "custom"}})";
  struct Row {
    std::string options;
    std::vector<std::string> names;
  };
  // The vectors are compared in order. The names come out in a fixed order of their own and not in
  // that of the JSON: "volume" stands before "background_music", and "metadata_custom" is last.
  const Row rows[] = {
      {R"({"metadataOptions": {}})", {}},
      {all_on,
       {"fade", "speed", "random_scaling", "concat", "volume", "background_music", "watermark",
        "scrolling_text", "metadata_custom"}},
      {R"({"videoConcatOptions": {"enableConcat": true}, "audioOptions": {"adjustVolume": true}})",
       {"concat", "volume"}},
      {R"({"metadataOptions": {"metadataMode": "remove"}})", {"metadata_remove"}},
      {R"({"metadataOptions": {"metadataMode": "Remove"}})", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.options);
    EXPECT_EQ(enabled_feature_names(request_with(row.options)), row.names);
  }
}

}  // namespace
}  // namespace zc
