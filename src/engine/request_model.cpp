/*
 * Reads a JSON request into typed records, driven by one table of fields per record. read_record
 * takes a record either as an object, matched by key, or as an array, matched by position, and
 * fills it through the reader function in each table row. Those readers pick a read_value overload
 * by member type and come back to read_record for nested records and lists. Once a value is
 * stored, read_field may check its range; settle_missing deals with fields that got none. The
 * first error ends the reading and is passed up unchanged.
 */
#include "engine/request_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "base/number_text.h"
#include "engine/lenient_number.h"

namespace zc {
namespace {

// ---- Record tables ----

// How a field whose key (or array element) is missing is settled.
enum class Missing {
  empty,              // keeps the record's empty value
  fallback,           // reads the field's fallback value
  required,           // fails in both forms
  required_in_array,  // absent in the object form, fails in the array form
};

// The values that a number field takes, both ends included; a value outside, or one that is not
// finite, is refused.
struct NumberRange {
  double min;
  double max;
};

// The watermark's size and custom position go by percent, the opacities by kShare, where 1 is the
// upper end.
constexpr NumberRange kPercent{0, 100};
constexpr NumberRange kShare{0, 1};
// ffmpeg's zoom goes up to 10; the builder raises a factor below 1 to 1.
constexpr NumberRange kZoom{0, 10};
// Durations below zero are the builder's to judge.
constexpr NumberRange kSeconds{std::numeric_limits<double>::lowest(), kMaxDurationSeconds};

// One row of a record's table. The member's type does not show in the row: `read` points to an
// instance of assign that knows the member and its reader, so rows for members of different types
// fit in one vector.
template <class R>
struct Field {
  std::string_view key;
  Status (*read)(const json&, R&);
  Missing missing = Missing::empty;
  // Used just with Missing::fallback. It takes the same path through `read` as a request value, so
  // it has to be JSON that the reader accepts.
  json fallback;
  bool positional = true;       // false: read from the object form only
  // Null for a field without a range check; the pointer's type limits such checks to plain double
  // members.
  double R::*number = nullptr;  // a number field checked against `range` once read
  NumberRange range{};
};

// Splits a member pointer into its record and its value type, so that a table row needs to name
// just the member.
template <class M>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*> {
  using record = R;
  using type = T;
};
template <auto Member>
using RecordOf = typename MemberPointer<decltype(Member)>::record;
template <auto Member>
using MemberType = typename MemberPointer<decltype(Member)>::type;

// Each record's name and fields in declaration order.
template <class R>
struct Record;

// Holds for a type once its Record specialization has been declared, as the primary template has
// no body. Nested records therefore come before the tables that use them, or read_value would find
// no overload for them.
template <class R>
concept IsRecord = requires {
  Record<R>::name;
};

// Declared ahead because the readers of records and lists call it, while it calls them in turn
// through the tables.
template <class R>
Result<R> read_record(const json& value);

// The reader of each kind of field value, chosen by the member's type.
Result<bool> read_value(const json& v, std::type_identity<bool>) {
  return read_bool(v);
}
Result<std::string> read_value(const json& v, std::type_identity<std::string>) {
  return read_text(v);
}
Result<std::int32_t> read_value(const json& v, std::type_identity<std::int32_t>) {
  return read_i32_or_string(v);
}
Result<double> read_value(const json& v, std::type_identity<double>) {
  return read_f64_or_string(v);
}
// This overload and the next one win over the optional template below, so that an empty text
// counts as absent and not as zero.
Result<std::optional<std::int32_t>> read_value(const json& v,
                                               std::type_identity<std::optional<std::int32_t>>) {
  return read_opt_i32_or_string(v);
}
Result<std::optional<double>> read_value(const json& v, std::type_identity<std::optional<double>>) {
  return read_opt_f64_or_string(v);
}
// Kept as it came, null included; no shape is checked here.
Result<json> read_value(const json& v, std::type_identity<json>) {
  return v;
}

template <IsRecord R>
Result<R> read_value(const json& v, std::type_identity<R>) {
  return read_record<R>(v);
}

template <IsRecord R>
Result<std::vector<R>> read_value(const json& v, std::type_identity<std::vector<R>>) {
  if (!v.is_array()) {
    return invalid_type(v, "a sequence");
  }
  std::vector<R> list;
  for (const json& element : v) {
    // One bad element fails the whole list; an empty array gives an empty list.
    auto item = read_record<R>(element);
    if (!item) {
      return std::move(item).take_error();
    }
    list.push_back(std::move(*item));
  }
  return list;
}

// Null is absent; anything else is read as T.
template <class T>
Result<std::optional<T>> read_value(const json& v, std::type_identity<std::optional<T>>) {
  if (v.is_null()) {
    return std::optional<T>{};
  }
  // The inner type selects the reader, so optional records and lists work without overloads of
  // their own.
  auto inner = read_value(v, std::type_identity<T>{});
  if (!inner) {
    return std::move(inner).take_error();
  }
  return std::optional<T>(std::move(*inner));
}

// The empty type_identity tag carries the type to overload resolution, which cannot go by the
// return type.
template <auto Member>
Result<MemberType<Member>> read_by_type(const json& v) {
  return read_value(v, std::type_identity<MemberType<Member>>{});
}

// The member and its reader are template arguments, so each combination is a plain function that
// fits Field::read. The member is written just when the reading succeeds.
template <auto Member, auto Read>
Status assign(const json& v, RecordOf<Member>& record) {
  auto value = Read(v);
  if (!value) {
    return std::move(value).take_error();
  }
  record.*Member = std::move(*value);
  return ok_status();
}

// The reader can be replaced where the member's type alone does not settle the rules, as with
// read_duration_f64 for a duration.
template <auto Member, auto Read = &read_by_type<Member>>
Field<RecordOf<Member>> field(std::string_view key, Missing missing = Missing::empty,
                              json fallback = nullptr) {
  return {key, &assign<Member, Read>, missing, std::move(fallback)};
}

template <auto Member>
Field<RecordOf<Member>> defaulted(std::string_view key, json fallback) {
  return field<Member>(key, Missing::fallback, std::move(fallback));
}

template <auto Member>
Field<RecordOf<Member>> required(std::string_view key) {
  return field<Member>(key, Missing::required);
}

template <auto Member>
Field<RecordOf<Member>> required_in_array(std::string_view key) {
  return field<Member>(key, Missing::required_in_array);
}

// The field `f` of the number `Member`, checked against `range`.
template <auto Member>
Field<RecordOf<Member>> within(Field<RecordOf<Member>> f, NumberRange range) {
  // The caller names the same member as in the row; the check reads it back from the record after
  // the row's reader has stored it.
  f.number = Member;
  f.range = range;
  return f;
}

// fmt would write a lower-case nan, with a minus for a negative one; here both come out as NaN.
std::string number_text(double value) {
  return std::isnan(value) ? "NaN" : fmt::format("{}", value);
}

std::string range_text(NumberRange range) {
  // The lowest double stands for no lower bound, as in kSeconds, so just the upper end is named.
  if (range.min == std::numeric_limits<double>::lowest()) {
    return "of at most " + shortest_float_text(range.max);
  }
  return fmt::format("from {} to {}", shortest_float_text(range.min),
                     shortest_float_text(range.max));
}

// Reads one field's value, and checks a number field's range.
template <class R>
Status read_field(const Field<R>& f, const json& value, R& record) {
  auto status = f.read(value, record);
  if (!status || f.number == nullptr) {
    return status;
  }
  double number = record.*f.number;
  // A text such as inf or nan gets through parse_float_text and is stopped here. The number is
  // already in the record by then, but the error makes the callers give that record up.
  if (std::isfinite(number) && number >= f.range.min && number <= f.range.max) {
    return ok_status();
  }
  return error_text(fmt::format("invalid value of `{}`: {}, expected a number {}", f.key,
                                number_text(number), range_text(f.range)));
}

// The rotation of the first side-data entry that carries a numeric "rotation"; any other
// shape means no rotation, so that unusual probe output never fails a request.
Result<std::optional<double>> read_display_rotation(const json& v) {
  // An entry without a numeric rotation is passed over and the search goes on: an empty object
  // followed by one with rotation -90 gives -90, while a rotation given as text is not counted.
  if (v.is_array()) {
    for (const json& entry : v) {
      if (entry.is_object()) {
        auto found = entry.find("rotation");
        if (found != entry.end() && found->is_number()) {
          return std::optional<double>(found->get<double>());
        }
      }
    }
  }
  return std::optional<double>{};
}

// Any value that is not a rate text means no rate, as for the rotation.
Result<std::optional<double>> read_frame_rate(const json& v) {
  return v.is_string() ? rate_of_text(v.get_ref<const std::string&>()) : std::nullopt;
}

// The rotation and the frame rate are read by key alone. The array form thus has three elements,
// and adding or moving a positional row changes what each index means.
template <>
struct Record<Stream> {
  static constexpr std::string_view name = "Stream";
  static std::vector<Field<Stream>> fields() {
    auto rotation = field<&Stream::rotation, &read_display_rotation>("side_data_list");
    rotation.positional = false;
    auto rate = field<&Stream::frame_rate, &read_frame_rate>("r_frame_rate");
    rate.positional = false;
    return {required<&Stream::codec_type>("codec_type"), field<&Stream::coded_width>("coded_width"),
            field<&Stream::coded_height>("coded_height"), std::move(rotation), std::move(rate)};
  }
};

// The duration has its own reader, so an empty text is an error and not zero. Its range has no
// lower bound: -1 passes here, while infinity is refused.
template <>
struct Record<Format> {
  static constexpr std::string_view name = "Format";
  static std::vector<Field<Format>> fields() {
    return {
        within<&Format::duration>(
            field<&Format::duration, &read_duration_f64>("duration", Missing::required), kSeconds),
        field<&Format::bit_rate>("bit_rate")};
  }
};

template <>
struct Record<SubtitleInfo> {
  static constexpr std::string_view name = "SubtitleInfo";
  static std::vector<Field<SubtitleInfo>> fields() {
    return {required<&SubtitleInfo::path>("path")};
  }
};

// subtitleInfo may be left out of an object but not of an array: four elements end before it and
// fail against "struct VideoInfo with 5 elements".
template <>
struct Record<VideoInfo> {
  static constexpr std::string_view name = "VideoInfo";
  static std::vector<Field<VideoInfo>> fields() {
    return {required<&VideoInfo::path>("path"), required<&VideoInfo::streams>("streams"),
            required<&VideoInfo::format>("format"), field<&VideoInfo::fps>("fps"),
            required_in_array<&VideoInfo::subtitle_info>("subtitleInfo")};
  }
};

template <>
struct Record<CustomField> {
  static constexpr std::string_view name = "CustomField";
  static std::vector<Field<CustomField>> fields() {
    return {required<&CustomField::key>("key"), required<&CustomField::value>("value")};
  }
};

// Row order is the element order of the array form. An array with just the first element fails at
// the second, while an object with just enableConcat is accepted.
template <>
struct Record<VideoConcatOptions> {
  static constexpr std::string_view name = "VideoConcatOptions";
  static std::vector<Field<VideoConcatOptions>> fields() {
    using R = VideoConcatOptions;
    return {field<&R::enable_concat>("enableConcat"),
            required_in_array<&R::concat_video_path>("concatVideoPath"),
            required_in_array<&R::concat_mode>("concatMode")};
  }
};

// The fallbacks belong to single keys: an object with just volumeLevelMin 90 still gets
// volumeLevelMax 100. A minimum is not compared with its maximum here.
template <>
struct Record<AudioOptions> {
  static constexpr std::string_view name = "AudioOptions";
  static std::vector<Field<AudioOptions>> fields() {
    using R = AudioOptions;
    return {field<&R::add_background_music>("addBackgroundMusic"),
            required_in_array<&R::music_file>("musicFile"),
            field<&R::adjust_volume>("adjustVolume"),
            defaulted<&R::volume_level_min>("volumeLevelMin", 80),
            defaulted<&R::volume_level_max>("volumeLevelMax", 100),
            defaulted<&R::background_music_volume_min>("backgroundMusicVolumeMin", 20),
            defaulted<&R::background_music_volume_max>("backgroundMusicVolumeMax", 40)};
  }
};

// Values out of range are refused, not clamped: watermarkSize 120 is an error. The custom position
// has no fallback and keeps the record's empty value when left out.
template <>
struct Record<WatermarkOptions> {
  static constexpr std::string_view name = "WatermarkOptions";
  static std::vector<Field<WatermarkOptions>> fields() {
    using R = WatermarkOptions;
    return {
        field<&R::media_watermark>("mediaWatermark"),
        required_in_array<&R::watermark_file>("watermarkFile"),
        within<&R::watermark_size>(defaulted<&R::watermark_size>("watermarkSize", 10.0), kPercent),
        defaulted<&R::watermark_position>("watermarkPosition", "bottom-right"),
        within<&R::custom_x>(field<&R::custom_x>("customX"), kPercent),
        within<&R::custom_y>(field<&R::custom_y>("customY"), kPercent),
        within<&R::watermark_opacity>(defaulted<&R::watermark_opacity>("watermarkOpacity", 0.8),
                                      kShare)};
  }
};

template <>
struct Record<SubtitleOptions> {
  static constexpr std::string_view name = "SubtitleOptions";
  static std::vector<Field<SubtitleOptions>> fields() {
    using R = SubtitleOptions;
    return {
        field<&R::hardcoding_subtitle>("hardcodingSubtitle"),
        defaulted<&R::hardcoding_subtitle_font_size>("hardcodingSubtitleFontSize", 24),
        defaulted<&R::hardcoding_subtitle_font_color>("hardcodingSubtitleFontColor", "#FFFFFF")};
  }
};

// With eleven rows this is the longest table, which matters for the size of `seen` in read_object.
template <>
struct Record<ScrollingTextOptions> {
  static constexpr std::string_view name = "ScrollingTextOptions";
  static std::vector<Field<ScrollingTextOptions>> fields() {
    using R = ScrollingTextOptions;
    return {field<&R::enable>("enable"),
            required_in_array<&R::text>("text"),
            defaulted<&R::font_size>("fontSize", 30),
            defaulted<&R::font_color>("fontColor", "#FFFFFF"),
            field<&R::enable_background>("enableBackground"),
            defaulted<&R::background_color>("backgroundColor", "#000000"),
            within<&R::background_opacity>(
                defaulted<&R::background_opacity>("backgroundOpacity", 0.5), kShare),
            field<&R::scrolling>("scrolling"),
            defaulted<&R::scroll_direction>("scrollDirection", "right"),
            defaulted<&R::scroll_speed_min>("scrollSpeedMin", 1),
            defaulted<&R::scroll_speed_max>("scrollSpeedMax", 3)};
  }
};

// The minimums have no fallback while the maximums do, so an object without the four durations
// gets the record's empty minimums and maximums of 1.
template <>
struct Record<VideoEffectsOptions> {
  static constexpr std::string_view name = "VideoEffectsOptions";
  static std::vector<Field<VideoEffectsOptions>> fields() {
    using R = VideoEffectsOptions;
    return {field<&R::video_fade_effect>("videoFadeEffect"),
            field<&R::fade_in_duration_min>("fadeInDurationMin"),
            defaulted<&R::fade_in_duration_max>("fadeInDurationMax", 1.0),
            field<&R::fade_out_duration_min>("fadeOutDurationMin"),
            defaulted<&R::fade_out_duration_max>("fadeOutDurationMax", 1.0)};
  }
};

// The mode is not matched against a list of known ones here.
template <>
struct Record<MetadataOptions> {
  static constexpr std::string_view name = "MetadataOptions";
  static std::vector<Field<MetadataOptions>> fields() {
    using R = MetadataOptions;
    return {defaulted<&R::metadata_mode>("metadataMode", "preserve"),
            field<&R::custom_metadata>("customMetadata"), field<&R::custom_fields>("customFields")};
  }
};

template <>
struct Record<VideoSpeedOptions> {
  static constexpr std::string_view name = "VideoSpeedOptions";
  static std::vector<Field<VideoSpeedOptions>> fields() {
    using R = VideoSpeedOptions;
    return {field<&R::adjust_speed>("adjustSpeed"), defaulted<&R::speed_min>("speedMin", 0.8),
            defaulted<&R::speed_max>("speedMax", 1.2)};
  }
};

// The scale factors are held to kZoom, while the segment count and durations carry no range of
// their own.
template <>
struct Record<RandomScalingOptions> {
  static constexpr std::string_view name = "RandomScalingOptions";
  static std::vector<Field<RandomScalingOptions>> fields() {
    using R = RandomScalingOptions;
    return {field<&R::enable_random_scaling>("enableRandomScaling"),
            defaulted<&R::segment_count>("segmentCount", 5),
            within<&R::scale_min>(defaulted<&R::scale_min>("scaleMin", 1.0), kZoom),
            within<&R::scale_max>(defaulted<&R::scale_max>("scaleMax", 1.3), kZoom),
            defaulted<&R::segment_duration_min>("segmentDurationMin", 1.0),
            defaulted<&R::segment_duration_max>("segmentDurationMax", 3.0)};
  }
};

// A group missing from `options` keeps its empty value.
template <>
struct Record<FFmpegOptions> {
  // A group given as an empty object still goes through read_object, so its fallbacks apply, for
  // example volumeLevelMin 80. A group left out is not read at all and gets none from its table.
  static constexpr std::string_view name = "FFmpegOptions";
  static std::vector<Field<FFmpegOptions>> fields() {
    using R = FFmpegOptions;
    return {field<&R::video_concat_options>("videoConcatOptions"),
            field<&R::audio_options>("audioOptions"),
            field<&R::watermark_options>("watermarkOptions"),
            field<&R::subtitle_options>("subtitleOptions"),
            field<&R::scrolling_text_options>("scrollingTextOptions"),
            field<&R::video_effects_options>("videoEffectsOptions"),
            field<&R::metadata_options>("metadataOptions"),
            field<&R::video_speed_options>("videoSpeedOptions"),
            field<&R::random_scaling_options>("randomScalingOptions")};
  }
};

// The root of the tables. isPreview may be left out in both forms, but it stands second in an
// array, so an array that goes on to outputPath has to give it a value.
template <>
struct Record<PrepareFFmpegRequest> {
  static constexpr std::string_view name = "PrepareFFmpegRequest";
  static std::vector<Field<PrepareFFmpegRequest>> fields() {
    using R = PrepareFFmpegRequest;
    return {required<&R::video>("video"), field<&R::is_preview>("isPreview"),
            required<&R::output_path>("outputPath"), required<&R::options>("options"),
            field<&R::encoder>("encoder")};
  }
};

// The table of a record, built once, with the expectation text of its array form.
template <class R>
struct Table {
  // Has to be declared before array_expectation, whose initializer reads it.
  std::vector<Field<R>> fields = Record<R>::fields();
  std::string array_expectation = expectation(fields);

  // Counts positional rows alone, so Stream with its five rows gives "struct Stream with 3
  // elements".
  static std::string expectation(const std::vector<Field<R>>& fields) {
    std::size_t count = 0;
    for (const auto& f : fields) {
      count += f.positional ? 1 : 0;
    }
    return fmt::format("struct {} with {} element{}", Record<R>::name, count,
                       count == 1 ? "" : "s");
  }
};

template <class R>
const Table<R>& table() {
  // Built on the first call for each record; concurrent first calls wait for that one
  // construction.
  static const Table<R> kTable;
  return kTable;
}

// Settles a field without a value; true when the field may not be missing in this form.
template <class R>
Result<bool> settle_missing(const Field<R>& f, R& record, bool array_form) {
  switch (f.missing) {
    // Needs no work, since the callers start from a value-initialized record.
    case Missing::empty:
      return false;
    case Missing::fallback: {
      // Goes straight to `read`, past the range check in read_field, so a fallback has to be
      // chosen within the field's own range.
      auto status = f.read(f.fallback, record);
      if (!status) {
        return std::move(status).take_error();
      }
      return false;
    }
    case Missing::required:
      return true;
    case Missing::required_in_array:
      return array_form;
  }
  return false;
}

template <class R>
Result<R> read_object(const json::object_t& object) {
  const auto& fields = table<R>().fields;
  // One flag per table row, indexed without a bounds check; a table of more than sixteen rows
  // needs a larger array.
  std::array<bool, 16> seen{};
  R record{};
  // The keys are visited in ascending byte order, however the object was built.
  std::vector<const json::object_t::value_type*> members;
  members.reserve(object.size());
  for (const auto& member : object) {
    members.push_back(&member);
  }
  // The order decides which error is reported when several values are bad: with faults under both
  // "video" and "options", that of "options" comes first. Sorting pointers leaves the object as it
  // is and copies no values.
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* member : members) {
    const auto& [key, value] = *member;
    // A key that matches no row is ignored.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == key) {
        auto status = read_field(fields[i], value, record);
        if (!status) {
          return std::move(status).take_error();
        }
        // A key that holds null counts as seen too, so null goes to the field's reader and does
        // not bring in the fallback.
        seen[i] = true;
        break;
      }
    }
  }
  // Runs after the present values are read, so a bad value is reported ahead of a missing key.
  // Missing fields are settled in table order.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (seen[i]) {
      continue;
    }
    auto must = settle_missing(fields[i], record, false);
    if (!must) {
      return std::move(must).take_error();
    }
    if (*must) {
      return missing_field(fields[i].key);
    }
  }
  return record;
}

template <class R>
Result<R> read_array(const json::array_t& elements) {
  const auto& t = table<R>();
  R record{};
  // Counts positional rows alone, so a row that is skipped takes up no element.
  std::size_t position = 0;
  for (const auto& f : t.fields) {
    if (!f.positional) {
      continue;
    }
    if (position < elements.size()) {
      auto status = read_field(f, elements[position], record);
      if (!status) {
        return std::move(status).take_error();
      }
    } else {
      auto must = settle_missing(f, record, true);
      if (!must) {
        return std::move(must).take_error();
      }
      if (*must) {
        // The length reported is the index of the field that lacks an element. It can exceed the
        // number of elements when earlier missing fields were settled without an error.
        return invalid_length(position, t.array_expectation);
      }
    }
    ++position;
  }
  // Surplus elements are an error, unlike unknown keys in an object.
  if (elements.size() > position) {
    return invalid_length(elements.size(), "fewer elements in array");
  }
  return record;
}

template <class R>
Result<R> read_record(const json& value) {
  // Null is neither form and ends in the type error, unless the reader of an optional member has
  // caught it before.
  if (value.is_object()) {
    return read_object<R>(value.get_ref<const json::object_t&>());
  }
  if (value.is_array()) {
    return read_array<R>(value.get_ref<const json::array_t&>());
  }
  return invalid_type(value, fmt::format("struct {}", Record<R>::name));
}

}  // namespace

Result<PrepareFFmpegRequest> read_prepare_ffmpeg_request(const json& value) {
  return read_record<PrepareFFmpegRequest>(value);
}

// Applies the same Stream table as a whole request does, to a list of streams on its own. A value
// that is not an array is an error.
Result<std::vector<Stream>> read_streams(const json& value) {
  return read_value(value, std::type_identity<std::vector<Stream>>{});
}

std::optional<double> rate_of_text(std::string_view rate) {
  auto slash = rate.find('/');
  // Exactly one slash is needed: 25 and 1/2/3 give no rate.
  if (slash == std::string_view::npos || rate.find('/', slash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto numerator = parse_float_text(rate.substr(0, slash));
  auto denominator = parse_float_text(rate.substr(slash + 1));
  // 0/0 ends here, while 30000/1001 goes on and gives about 29.97. An empty side, as in 30/, fails
  // in parse_float_text.
  if (!numerator || !denominator || *denominator == 0) {
    return std::nullopt;
  }
  return *numerator / *denominator;
}

}  // namespace zc
