/*
 * Checks how a JSON request becomes a PrepareFFmpegRequest: which values are accepted, which
 * defaults are filled in and the exact text of each refusal. The tables of whole requests describe
 * each case as edits to one valid request, pass the result to read_prepare_ffmpeg_request and
 * compare the error or the fields. The last two tests call the readers of single numbers directly
 * and turn their results into short texts through outcome. Each row builds its own request, so
 * rows share no state and can be moved freely. Error texts are compared whole, so rewording a
 * message in the reader fails here.
 */
#include "engine/request_model.h"

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/number_text.h"
#include "engine/lenient_number.h"

namespace zc {
namespace {

// The smallest request the tables start from: isPreview, encoder, fps and subtitleInfo are left
// out because a request by key reads without them. The extra braces around the stream make an
// array of one object, which pointers such as /video/streams/0/coded_width rely on. The options
// need json::object(), since an empty brace pair would become null.
json valid_request() {
  return {
      {"video",
       {{"path", "/videos/a.mp4"},
        {"streams", {{{"codec_type", "video"}, {"coded_width", 64}, {"coded_height", 48}}}},
        {"format", {{"duration", "1.5"}}}}},
      {"outputPath", "/out/a_1.mp4"},
      {"options", json::object()},
  };
}

// Sets the value at a JSON pointer of the valid request to a JSON text, or removes it.
struct Edit {
  // An empty pointer names the whole request, so an edit can replace it with an array or any other
  // value.
  std::string pointer;
  // JSON text, so a string carries its own quotes: "/x" with quotes is a string, while 5 without
  // them is an integer.
  std::string value;
};
// Empty text is not valid JSON, so it cannot be mistaken for a value to set; an empty JSON string
// is written as two quote characters.
const std::string kRemove;

// Applies the edits in order to a fresh copy, so a later edit sees what the earlier ones did. A
// malformed pointer or value throws, which fails the test instead of quietly testing another
// request.
json edited(const std::vector<Edit>& edits) {
  json request = valid_request();
  for (const auto& e : edits) {
    json::json_pointer at(e.pointer);
    if (e.value.empty()) {
      // Erasing by key works for members of objects only, and at() throws if the parent does not
      // exist; an element of an array cannot be removed this way.
      request.at(at.parent_pointer()).erase(at.back());
    } else {
      // Indexing by pointer creates what is absent, which is how /options/watermarkOptions can be
      // set although the valid request has empty options.
      request[at] = json::parse(e.value);
    }
  }
  return request;
}

// Besides the texts, the rows pin which of two errors wins. Values are read first, in the order of
// the JSON object's sorted keys, and missing fields are reported after that, in the order of the
// fields' array positions. So a bad outputPath beats missing options, but with both missing
// outputPath is named first, although "options" sorts before it.
TEST(request_model, reader_errors) {
  struct Row {
    std::vector<Edit> edits;
    std::string error;
  };
  // A sound first element for lists whose second element is wrong, so that the error can come only
  // from the second.
  const std::string stream = R"({"codec_type": "video", "coded_width": 64, "coded_height": 48})";
  // In the array forms, the length in "expected struct" is the index of the first position that
  // may not be left out, not the number of elements given. An empty videoConcatOptions array
  // reports 1, as [true] does, because position 0 has a default and position 1 has none. An array
  // that is too long reports its real length, but only after its elements have been read: ["x", 1,
  // 2] as a format fails on "x" first.
  const Row rows[] = {
      {{{"/isPreview", "null"}}, "invalid type: null, expected a boolean"},
      {{{"/encoder", "5"}}, "invalid type: integer `5`, expected a string"},
      {{{"/outputPath", kRemove}}, "missing field `outputPath`"},
      {{{"/options", kRemove}}, "missing field `options`"},
      {{{"/outputPath", kRemove}, {"/options", kRemove}}, "missing field `outputPath`"},
      {{{"/outputPath", "5"}, {"/options", kRemove}},
       "invalid type: integer `5`, expected a string"},
      {{{"/isPreview", "1"}, {"/outputPath", "5"}},
       "invalid type: integer `1`, expected a boolean"},
      {{{"/outputPath", "-1.5"}}, "invalid type: floating point `-1.5`, expected a string"},
      {{{"/outputPath", "5.0"}}, "invalid type: floating point `5.0`, expected a string"},
      {{{"/outputPath", "{}"}}, "invalid type: map, expected a string"},
      {{{"/outputPath", "[]"}}, "invalid type: sequence, expected a string"},
      {{{"/outputPath", kRemove}, {"/OutputPath", R"("/x")"}, {"/output_path", R"("/x")"}},
       "missing field `outputPath`"},
      {{{"/video", kRemove}}, "missing field `video`"},
      {{{"/options/watermarkOptions", "null"}},
       "invalid type: null, expected struct WatermarkOptions"},
      {{{"/options/watermarkOptions", R"("a\"b\\\n")"}},
       R"(invalid type: string "a\"b\\\n", expected struct WatermarkOptions)"},
      {{{"/options/videoConcatOptions", R"({"enableConcat": "true"})"}},
       R"(invalid type: string "true", expected a boolean)"},
      {{{"/video/streams", "null"}}, "invalid type: null, expected a sequence"},
      {{{"/video/streams", "{}"}}, "invalid type: map, expected a sequence"},
      {{{"/video/subtitleInfo", "{}"}}, "missing field `path`"},
      {{{"/video/path", kRemove}}, "missing field `path`"},
      {{{"/options/metadataOptions", R"({"customFields": [{"key": "genre"}]})"}},
       "missing field `value`"},
      {{{"/video/streams", "[" + stream + ", 5]"}},
       "invalid type: integer `5`, expected struct Stream"},
      {{{"/video/streams", R"([{"Codec_type": "video"}])"}}, "missing field `codec_type`"},
      {{{"/video/format", R"("x")"}, {"/video/fps", "false"}},
       R"(invalid type: string "x", expected struct Format)"},
      {{{"/video/format", "{}"}}, "missing field `duration`"},
      {{{"/video/fps", "false"}}, "data did not match any variant of untagged enum F64OrString"},
      {{{"/video/streams/0/coded_width", "1920.0"}},
       "data did not match any variant of untagged enum I32OrString"},
      {{{"/options/audioOptions", R"({"volumeLevelMin": "80.0"})"}},
       "invalid digit found in string"},
      {{{"/video/format/duration", R"("")"}}, "cannot parse float from empty string"},
      // Array forms.
      {{{"", "[1]"}}, "invalid type: integer `1`, expected struct VideoInfo"},
      {{{"/video/format", "[]"}}, "invalid length 0, expected struct Format with 2 elements"},
      {{{"/video/format", "[1, 2, 3]"}}, "invalid length 3, expected fewer elements in array"},
      {{{"/video/format", R"(["x", 1, 2])"}}, "invalid float literal"},
      {{{"/options/videoConcatOptions", "[]"}},
       "invalid length 1, expected struct VideoConcatOptions with 3 elements"},
      {{{"/options/videoConcatOptions", "[true]"}},
       "invalid length 1, expected struct VideoConcatOptions with 3 elements"},
      {{{"/options/audioOptions", "[false]"}},
       "invalid length 1, expected struct AudioOptions with 7 elements"},
      {{{"/options/scrollingTextOptions", "[true]"}},
       "invalid length 1, expected struct ScrollingTextOptions with 11 elements"},
      {{{"/options/watermarkOptions", "[true]"}},
       "invalid length 1, expected struct WatermarkOptions with 7 elements"},
      {{{"/options", "[{}, {}, {}, {}, {}, {}, {}, {}, {}, {}]"}},
       "invalid length 10, expected fewer elements in array"},
      {{{"/video", R"(["/videos/a.mp4", [)" + stream + R"(], [1.5], 30])"}},
       "invalid length 4, expected struct VideoInfo with 5 elements"},
      {{{"/video/subtitleInfo", "[]"}},
       "invalid length 0, expected struct SubtitleInfo with 1 element"},
      {{{"/video/streams", "[[]]"}}, "invalid length 0, expected struct Stream with 3 elements"},
      {{{"/video/streams", R"([["video", 64, 48, []]])"}},
       "invalid length 4, expected fewer elements in array"},
      {{{"/video/streams", "[[5]]"}}, "invalid type: integer `5`, expected a string"},
      {{{"/options/metadataOptions", R"({"customFields": [["genre"]]})"}},
       "invalid length 1, expected struct CustomField with 2 elements"},
  };
  for (const Row& row : rows) {
    json request = edited(row.edits);
    // The rows have no names, so the edited request itself identifies the one that fails.
    SCOPED_TRACE(request.dump());
    auto read = read_prepare_ffmpeg_request(request);
    // Leaves the whole test at the first request that is wrongly accepted; a wrong text below only
    // marks the row and lets the others run.
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), row.error);
  }
}

// Numbers that reach ffmpeg as they are must be finite and within what they mean: percentages
// of the picture and of the watermark's own width, opacities from 0 to 1, zoom factors up to
// the 10 that ffmpeg's zoom allows, and a duration that ffmpeg's clock can count. The refusal
// names the field.
TEST(request_model, numbers_outside_their_range_are_refused_naming_the_field) {
  struct Row {
    std::vector<Edit> edits;
    std::string error;  // empty: the request is read
  };
  // Takes the value as the message prints it, not as the request spells it: "nan" is shown as NaN,
  // and "1e999" as inf.
  auto expected = [](std::string key, std::string value, std::string range) {
    return "invalid value of `" + key + "`: " + value + ", expected a number " + range;
  };
  const std::string percent = "from 0 to 100";
  const std::string share = "from 0 to 1";
  // ffmpeg counts time in microseconds in a signed 64-bit integer, whose largest value is
  // 9223372036854775807. 9223372036854 whole seconds still fit, and one more does not. There is
  // only an upper bound: -1.5 is read, while -inf is refused for not being finite.
  const std::string seconds = "of at most 9223372036854";
  const std::string zoom = "from 0 to 10";
  // NaN and infinities arrive as strings because JSON has no literal for them and the parser
  // refuses a number such as 1e999 outright. 1e308 is finite, so it can be given as a plain number
  // and is refused by the range alone. Where two values are bad, customX is named before
  // watermarkSize because the object's keys are sorted, whatever order the request wrote them in.
  const Row rows[] = {
      {{{"/options/watermarkOptions", R"({"watermarkOpacity": "nan"})"}},
       expected("watermarkOpacity", "NaN", share)},
      {{{"/options/watermarkOptions", R"({"watermarkOpacity": 1e308})"}},
       expected("watermarkOpacity", "1e+308", share)},
      {{{"/options/watermarkOptions", R"({"watermarkOpacity": -0.1})"}},
       expected("watermarkOpacity", "-0.1", share)},
      {{{"/options/watermarkOptions", R"({"watermarkSize": "1e999"})"}},
       expected("watermarkSize", "inf", percent)},
      {{{"/options/watermarkOptions", R"({"watermarkSize": 100.5})"}},
       expected("watermarkSize", "100.5", percent)},
      {{{"/options/watermarkOptions", R"({"customX": "-inf"})"}},
       expected("customX", "-inf", percent)},
      {{{"/options/watermarkOptions", R"({"customY": "NaN"})"}},
       expected("customY", "NaN", percent)},
      {{{"/options/watermarkOptions", R"({"customY": 101})"}}, expected("customY", "101", percent)},
      {{{"/options/scrollingTextOptions", R"({"backgroundOpacity": "inf"})"}},
       expected("backgroundOpacity", "inf", share)},
      {{{"/options/randomScalingOptions", R"({"scaleMin": "inf"})"}},
       expected("scaleMin", "inf", zoom)},
      {{{"/options/randomScalingOptions", R"({"scaleMax": "1e309"})"}},
       expected("scaleMax", "inf", zoom)},
      {{{"/options/randomScalingOptions", R"({"scaleMax": ")" + std::string(400, '9') + R"("})"}},
       expected("scaleMax", "inf", zoom)},
      {{{"/options/randomScalingOptions", R"({"scaleMin": "nan"})"}},
       expected("scaleMin", "NaN", zoom)},
      {{{"/options/randomScalingOptions", R"({"scaleMin": -1})"}},
       expected("scaleMin", "-1", zoom)},
      {{{"/options/randomScalingOptions", R"({"scaleMax": 10.5})"}},
       expected("scaleMax", "10.5", zoom)},
      {{{"/video/format/duration", "1e308"}}, expected("duration", "1e+308", seconds)},
      {{{"/video/format/duration", R"("nan")"}}, expected("duration", "NaN", seconds)},
      {{{"/video/format/duration", R"("-inf")"}}, expected("duration", "-inf", seconds)},
      {{{"/video/format/duration", "9223372036855"}},
       expected("duration", "9223372036855", seconds)},
      // In the array form too, and at the key's turn: of two bad values the first key's.
      {{{"/options/watermarkOptions", R"([true, "/w.png", 10, "custom", 0, 0, "nan"])"}},
       expected("watermarkOpacity", "NaN", share)},
      {{{"/options/watermarkOptions", R"({"watermarkSize": -1, "customX": 200})"}},
       expected("customX", "200", percent)},
      // A Part's own text comes first.
      {{{"/video/format/duration", R"("")"}}, "cannot parse float from empty string"},
      // The ends of each range, and a duration that the builder judges.
      {{{"/options/watermarkOptions",
         R"({"watermarkSize": 0, "customX": 100, "customY": "0", "watermarkOpacity": 1})"}},
       ""},
      {{{"/options/watermarkOptions", R"({"watermarkSize": "100", "watermarkOpacity": 0})"}}, ""},
      {{{"/options/scrollingTextOptions", R"({"backgroundOpacity": 1})"}}, ""},
      {{{"/options/randomScalingOptions", R"({"scaleMin": 0, "scaleMax": "10"})"}}, ""},
      {{{"/video/format/duration", "9223372036854"}}, ""},
      {{{"/video/format/duration", "-1.5"}}, ""},
  };
  for (const Row& row : rows) {
    json request = edited(row.edits);
    SCOPED_TRACE(request.dump());
    auto read = read_prepare_ffmpeg_request(request);
    // An accepted request counts as empty text, so one comparison catches a wrong text, a wrong
    // refusal and a wrong acceptance.
    EXPECT_EQ(read.ok() ? "" : read.error(), row.error);
  }
}

TEST(request_model, whole_request_as_array_reports_first_missing_required_position) {
  json video = valid_request()["video"];
  // Only position 0 is given. Position 1, isPreview, may be left out, so the first gap that
  // matters is position 2, outputPath, and the error says length 2 although the array holds one
  // element.
  auto short_form = read_prepare_ffmpeg_request(json::array({video}));
  ASSERT_FALSE(short_form.ok());
  EXPECT_EQ(short_form.error(),
            "invalid length 2, expected struct PrepareFFmpegRequest with 5 elements");

  // Stops before encoder, the fifth position, which may be left out. The empty array for the
  // options leaves out all groups.
  auto full = read_prepare_ffmpeg_request(json::array({video, true, "/o.mp4", json::array()}));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_TRUE(full->is_preview);
  EXPECT_EQ(full->output_path, "/o.mp4");
  EXPECT_EQ(full->options, FFmpegOptions{});
  EXPECT_FALSE(full->encoder.has_value());
}

// A group that is absent and a group that is present but empty are different: the first stays
// value-initialised, the second takes a default for each of its keys. Merging the two would give
// requests without a group settings they never asked for.
TEST(request_model, missing_groups_are_empty_and_present_groups_take_defaults) {
  auto empty = read_prepare_ffmpeg_request(valid_request());
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty->options, FFmpegOptions{});
  // The plainest sign of the difference: an absent metadata group has an empty mode, an empty
  // group has "preserve".
  EXPECT_EQ(empty->options.metadata_options.metadata_mode, "");

  // The expected defaults, with members filled in declaration order; swapping two members of the
  // same type in a struct would shift values here without a compile error. The concat group is not
  // set, because its defaults equal its empty state.
  FFmpegOptions defaults;
  defaults.audio_options = {false, std::nullopt, false, 80, 100, 20, 40};
  defaults.watermark_options = {false, std::nullopt, 10.0, "bottom-right", 0, 0, 0.8};
  defaults.subtitle_options = {false, 24, "#FFFFFF"};
  defaults.scrolling_text_options = {false, std::nullopt, 30,      "#FFFFFF", false, "#000000",
                                     0.5,   false,        "right", 1,         3};
  defaults.video_effects_options = {false, 0, 1, 0, 1};
  defaults.metadata_options = {"preserve", std::nullopt, std::nullopt};
  defaults.video_speed_options = {false, 0.8, 1.2};
  defaults.random_scaling_options = {false, 5, 1.0, 1.3, 1.0, 3.0};

  json groups = json::object();
  for (const char* key : {"videoConcatOptions", "audioOptions", "watermarkOptions",
                          "subtitleOptions", "scrollingTextOptions", "videoEffectsOptions",
                          "metadataOptions", "videoSpeedOptions", "randomScalingOptions"}) {
    groups[key] = json::object();
  }
  json by_key_request = valid_request();
  by_key_request["options"] = groups;
  auto by_key = read_prepare_ffmpeg_request(by_key_request);
  ASSERT_TRUE(by_key.ok()) << by_key.error();
  EXPECT_EQ(by_key->options, defaults);

  // Left out of an array, a group is empty; an empty array gives its per-key defaults.
  json positions = json::array();
  // One position for each of the nine groups, in the same order as the keys above; a tenth element
  // would be refused.
  for (int i = 0; i < 9; ++i) {
    positions.push_back(json::array());
  }
  // These four groups cannot be given as an empty array: ending before position 1 is refused with
  // "invalid length 1". Explicit nulls fill the optional values, and the positions after them
  // still take their defaults.
  positions[0] = json::parse("[false, null, null]");
  positions[1] = json::parse("[false, null]");
  positions[2] = json::parse("[false, null]");
  positions[4] = json::parse("[false, null]");
  json by_position_request = valid_request();
  by_position_request["options"] = positions;
  auto by_position = read_prepare_ffmpeg_request(by_position_request);
  ASSERT_TRUE(by_position.ok()) << by_position.error();
  EXPECT_EQ(by_position->options, defaults);
  // Contrast with the array above: here no group is present at all, so no defaults apply.
  auto none = read_prepare_ffmpeg_request(edited({{"/options", "[]"}}));
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(none->options, FFmpegOptions{});
}

TEST(request_model, reads_values_by_key_and_by_position) {
  struct Row {
    std::string name;
    std::vector<Edit> edits;
    // Each row brings its own assertions, so a row checks only the fields that its edits concern.
    std::function<void(const PrepareFFmpegRequest&)> check;
  };
  const Row rows[] = {
      {"valid request",
       {},
       [](const PrepareFFmpegRequest& r) {
         EXPECT_EQ(r.video.path, "/videos/a.mp4");
         EXPECT_EQ(r.video.streams, (std::vector<Stream>{{"video", 64, 48, std::nullopt}}));
         EXPECT_EQ(r.video.format, (Format{1.5, std::nullopt}));
         EXPECT_FALSE(r.is_preview);
         EXPECT_EQ(r.output_path, "/out/a_1.mp4");
         EXPECT_FALSE(r.encoder.has_value());
         EXPECT_FALSE(r.video.fps.has_value());
         EXPECT_FALSE(r.video.subtitle_info.has_value());
       }},
      {"undeclared keys are skipped whatever their values",
       {{"/id", R"({"x": []})"},
        {"/video/url", "5"},
        {"/video/streams/0/codec_name", "null"},
        {"/video/streams/0/tags", R"({"rotate": "90"})"},
        {"/video/format/format_name", "[]"},
        {"/options/audioOptions", R"({"MusicFile": 5})"}},
       [](const PrepareFFmpegRequest& r) {
         EXPECT_EQ(r.output_path, "/out/a_1.mp4");
         EXPECT_FALSE(r.options.audio_options.music_file.has_value());
         // The edits put a rotate tag on the stream, but only side_data_list gives a rotation.
         EXPECT_FALSE(r.video.streams[0].rotation.has_value());
       }},
      {"null optional values are absent",
       {{"/encoder", "null"},
        {"/video/subtitleInfo", "null"},
        {"/video/fps", R"("")"},
        {"/video/format/bit_rate", "null"},
        {"/options/metadataOptions", R"({"customFields": null, "customMetadata": null})"}},
       [](const PrepareFFmpegRequest& r) {
         EXPECT_FALSE(r.encoder.has_value());
         EXPECT_FALSE(r.video.subtitle_info.has_value());
         // For this optional number an empty string means absent, just as null does; for the
         // required duration the same string is an error.
         EXPECT_FALSE(r.video.fps.has_value());
         EXPECT_FALSE(r.video.format.bit_rate.has_value());
         EXPECT_FALSE(r.options.metadata_options.custom_fields.has_value());
         EXPECT_FALSE(r.options.metadata_options.custom_metadata.has_value());
       }},
      {"custom metadata is held as received",
       {{"/options/metadataOptions", R"({"customMetadata": [1, "a"]})"}},
       [](const PrepareFFmpegRequest& r) {
         EXPECT_EQ(r.options.metadata_options.custom_metadata, json::parse(R"([1, "a"])"));
       }},
      {"reversed ranges read without complaint",
       {{"/options/videoSpeedOptions", R"({"speedMin": 2.0, "speedMax": "1"})"},
        {"/options/audioOptions", R"({"volumeLevelMin": 120, "volumeLevelMax": "+80"})"}},
       [](const PrepareFFmpegRequest& r) {
         // The minimum stays above the maximum: the reader neither swaps nor refuses a reversed
         // pair, so code that uses these ranges cannot assume min <= max.
         EXPECT_EQ(r.options.video_speed_options.speed_min, 2.0);
         EXPECT_EQ(r.options.video_speed_options.speed_max, 1.0);
         EXPECT_EQ(r.options.audio_options.volume_level_min, 120);
         EXPECT_EQ(r.options.audio_options.volume_level_max, 80);
       }},
      {"display rotation from the probe's side data",
       {{"/video/streams/0/side_data_list",
         R"([{"side_data_type": "Display Matrix", "displaymatrix": "...", "rotation": -90}])"}},
       [](const PrepareFFmpegRequest& r) { EXPECT_EQ(r.video.streams[0].rotation, -90.0); }},
      {"side data without a numeric rotation is no rotation",
       {{"/video/streams/0/side_data_list", R"([1, {"rotation": "90"}, "x"])"}},
       [](const PrepareFFmpegRequest& r) {
         // Entries that are not objects are passed over, and so is a rotation given as text. This
         // is stricter than coded_width or fps, which take a number written as a string.
         EXPECT_FALSE(r.video.streams[0].rotation.has_value());
       }},
      {"records by position",
       {{"/video",
         R"(["/v.mp4", [["audio"], ["video", "1080", null]], ["12.5"], "29.97", ["/v.srt"]])"},
        {"/options/videoConcatOptions", "[true, null, null]"},
        {"/options/metadataOptions", R"(["custom", {"title": "A"}, [["genre", "pop"]]])"}},
       [](const PrepareFFmpegRequest& r) {
         EXPECT_EQ(r.video.path, "/v.mp4");
         // By position a stream has three elements, so the rotation stays absent here and a fourth
         // element would be refused. The width shows that "1080" as text is read as a number in
         // this form too.
         EXPECT_EQ(r.video.streams,
                   (std::vector<Stream>{{"audio", std::nullopt, std::nullopt, std::nullopt},
                                        {"video", 1080, std::nullopt, std::nullopt}}));
         EXPECT_EQ(r.video.format, (Format{12.5, std::nullopt}));
         EXPECT_EQ(r.video.fps, 29.97);
         EXPECT_EQ(r.video.subtitle_info, SubtitleInfo{"/v.srt"});
         EXPECT_EQ(r.options.video_concat_options, (VideoConcatOptions{true, {}, {}}));
         EXPECT_EQ(r.options.metadata_options.metadata_mode, "custom");
         EXPECT_EQ(r.options.metadata_options.custom_fields,
                   (std::vector<CustomField>{{"genre", "pop"}}));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = read_prepare_ffmpeg_request(edited(row.edits));
    // Must stop the test here, since the check dereferences the result.
    ASSERT_TRUE(read.ok()) << read.error();
    row.check(*read);
  }
}

TEST(request_model, repeated_key_keeps_its_last_value) {
  // The parser itself keeps the last of two equal keys, so the reader never sees the 5. If the
  // first value won, this would fail with a type error for outputPath.
  json request = json::parse(R"({"outputPath": 5, "options": {}, "outputPath": "/last.mp4",
    "video": {"path": "/v.mp4", "streams": [], "format": {"duration": 1}}})");
  auto read = read_prepare_ffmpeg_request(request);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->output_path, "/last.mp4");
}

// "ok <value>", "absent" or "error <text>".
template <class T>
std::string outcome(const Result<T>& r) {
  if (!r.ok()) {
    return "error " + r.error();
  }
  // The shortest text that reads back as the same double makes rounding visible in the expected
  // strings without a tolerance.
  if constexpr (std::is_same_v<T, double>) {
    return "ok " + shortest_float_text(*r);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return "ok " + std::to_string(*r);
  } else {
    // Unwraps twice, the result and then the optional, and formats the inner number through the
    // matching branch above. A type that is neither of the two numbers nor an optional does not
    // compile.
    return r->has_value() ? outcome(Result<typename T::value_type>(**r)) : "absent";
  }
}

TEST(request_model, lenient_float_values) {
  // Two kinds of failure: this one for a JSON value that is neither number nor string, the one
  // below for a string that is not a number.
  const std::string mismatch = "error data did not match any variant of untagged enum F64OrString";
  const std::string bad = "error invalid float literal";
  // One column for each reader, because they differ on just two of the inputs below. Empty text is
  // 0 for the plain reader, an error for the duration and absent for the optional one; null is
  // absent for the optional reader and a mismatch for the others.
  struct Row {
    json value;
    std::string f64;
    std::string duration;
    std::string optional;
  };
  // A value that all three readers take alike.
  auto alike = [](json value, const std::string& outcome) {
    return Row{std::move(value), outcome, outcome, outcome};
  };
  // Values are rounded to the nearest double instead of being refused: 18446744073709551615 is
  // 2^64 - 1, which needs 64 bits where a double holds 53, so it becomes 2^64. Text too large
  // becomes an infinity and text too small becomes 0. Refusing infinities and NaN is left to the
  // range checks on the request's fields.
  const Row rows[] = {
      alike(1, "ok 1"),
      alike(-5, "ok -5"),
      alike(1.5, "ok 1.5"),
      alike(18446744073709551615u, "ok 18446744073709551616"),
      alike("1.5", "ok 1.5"),
      alike("+1.5", "ok 1.5"),
      alike("-.5", "ok -0.5"),
      alike("5.", "ok 5"),
      alike("1e0", "ok 1"),
      alike("1E+0", "ok 1"),
      alike("25e-1", "ok 2.5"),
      alike("0.10000000000000000000000000000001", "ok 0.1"),
      alike("1000000000000000000000", "ok 1000000000000000000000"),
      alike("INF", "ok inf"),
      alike("-Infinity", "ok -inf"),
      alike("-nan", "ok NaN"),
      alike("1e999", "ok inf"),
      alike("-1e999", "ok -inf"),
      alike("0.0001e-999", "ok 0"),
      {"", "ok 0", "error cannot parse float from empty string", "absent"},
      {nullptr, mismatch, mismatch, "absent"},
      alike(false, mismatch),
      alike(json::array(), mismatch),
      alike(json::object(), mismatch),
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.dump());
    EXPECT_EQ(outcome(read_f64_or_string(row.value)), row.f64);
    EXPECT_EQ(outcome(read_duration_f64(row.value)), row.duration);
    EXPECT_EQ(outcome(read_opt_f64_or_string(row.value)), row.optional);
  }
  // The whole text must be a decimal number. C's strtod would skip the leading blank, accept 0x10
  // and nan(1), and stop after the valid start of "1,5" or "infinite", so replacing the parser
  // with it would let these through.
  for (const char* text : {" 1.5", "1.5 ", "1,5", "0x10", "+", "-", ".", "1e", "e5", "1.5e+",
                           "nan(1)", "1_000", "infinite", "1.2.3", "--1"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome(read_f64_or_string(text)), bad);
    EXPECT_EQ(outcome(read_duration_f64(text)), bad);
    // Only empty text counts as absent; a malformed number stays an error for the optional reader
    // too.
    EXPECT_EQ(outcome(read_opt_f64_or_string(text)), bad);
  }
}

TEST(request_model, lenient_integer_values) {
  // Given for a JSON value of the wrong kind, which includes a floating-point number and an
  // integer outside 32 bits. The same content as a string gets a parse error instead: 2147483648
  // is a mismatch, "2147483648" is too large.
  const std::string mismatch = "error data did not match any variant of untagged enum I32OrString";
  const std::string digit = "error invalid digit found in string";
  struct Row {
    json value;
    std::string i32;
    std::string optional;
  };
  // Text is judged from left to right, so the first problem decides. "99999999999x" passes
  // 2147483647 at its tenth digit and is too large before the x is reached, while "1x99999999999"
  // stops at the x. Leading zeros do not count towards the size, and the lowest value,
  // -2147483648, must be read although its positive counterpart does not fit. 8e1 equals 80 but is
  // parsed as floating point, so it is refused.
  const Row rows[] = {
      {80, "ok 80", "ok 80"},
      {"80", "ok 80", "ok 80"},
      {"+80", "ok 80", "ok 80"},
      {"080", "ok 80", "ok 80"},
      {"-0", "ok 0", "ok 0"},
      {-2147483648, "ok -2147483648", "ok -2147483648"},
      {"-2147483648", "ok -2147483648", "ok -2147483648"},
      {"-00002147483648", "ok -2147483648", "ok -2147483648"},
      {2147483647, "ok 2147483647", "ok 2147483647"},
      {"", "ok 0", "absent"},
      {nullptr, mismatch, "absent"},
      {80.0, mismatch, mismatch},
      {json::parse("8e1"), mismatch, mismatch},
      {2147483648, mismatch, mismatch},
      {-2147483649, mismatch, mismatch},
      {true, mismatch, mismatch},
      {json::array(), mismatch, mismatch},
      {"2147483648", "error number too large to fit in target type",
       "error number too large to fit in target type"},
      {"99999999999x", "error number too large to fit in target type",
       "error number too large to fit in target type"},
      {"-2147483649", "error number too small to fit in target type",
       "error number too small to fit in target type"},
      {"80.0", digit, digit},
      {"8e1", digit, digit},
      {"0x50", digit, digit},
      {" 80", digit, digit},
      {"-", digit, digit},
      {"+", digit, digit},
      {"1x99999999999", digit, digit},
      {"\xEF\xBC\x91", digit, digit},  // a full-width digit one
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.dump());
    // The two readers are run on the same value because they may differ only on empty text and
    // null, which are 0 and a mismatch here but absent for the optional one.
    EXPECT_EQ(outcome(read_i32_or_string(row.value)), row.i32);
    EXPECT_EQ(outcome(read_opt_i32_or_string(row.value)), row.optional);
  }
}

}  // namespace
}  // namespace zc
