/*
 * Keeps daily counters of feature use and of failures in a JSON file until they have been
 * uploaded, and reduces raw error output to a fingerprint that groups like failures. StatsStore
 * reads the file on first use, then works on the copy in memory under one mutex and writes the
 * whole file back after each operation. Uploading takes two steps: a batch is copied out, and its
 * counters are subtracted only when the sent rows are acknowledged. The RowFormat tables drive
 * reading, writing, matching and subtracting for both kinds of row, so a stored field is described
 * in one place.
 */
#include "service/telemetry.h"

// pcre2.h needs the code unit width before it is included; 8 maps the generic names such as
// pcre2_compile to the functions for UTF-8 text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <variant>

#include "base/json_text.h"
#include "base/log.h"
#include "base/utf8_text.h"
#include "local/storage.h"
#include "local/whole_file.h"

namespace zc {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast::telemetry";
constexpr std::size_t kFingerprintChars = 160;
constexpr std::size_t kSampleChars = 300;

// ---- Reading and writing the store -----------------------------------------------------

// One stored field of a row: its key and the member that holds it.
template <class Row>
struct Field {
  const char* name;
  // The type of the member tells text from counters: read_field is chosen by it, and subtract_sent
  // touches only the int64 members.
  std::variant<std::string Row::*, std::int64_t Row::*> member;
};

// How each kind of row is stored: its fields in order, its record name in error texts, and
// the fields that tell one counter row from another.
template <class Row>
struct RowFormat;

template <>
struct RowFormat<UsageRow> {
  static constexpr std::string_view record = "struct UsageRow";
  static constexpr std::array<Field<UsageRow>, 6> fields{{
      {"date", &UsageRow::date},
      {"category", &UsageRow::category},
      {"feature", &UsageRow::feature},
      {"count", &UsageRow::count},
      {"success_count", &UsageRow::success_count},
      {"fail_count", &UsageRow::fail_count},
  }};
  // The tuple holds references into the row, so a key may be compared but must not outlive its
  // row. Rows with equal keys are one counter, which is why the date belongs to it: every day
  // starts a new row.
  static auto key(const UsageRow& r) { return std::tie(r.date, r.category, r.feature); }
};

template <>
struct RowFormat<FailureRow> {
  static constexpr std::string_view record = "struct FailureRow";
  static constexpr std::array<Field<FailureRow>, 7> fields{{
      {"date", &FailureRow::date},
      {"script", &FailureRow::script},
      {"error_kind", &FailureRow::error_kind},
      {"fingerprint", &FailureRow::fingerprint},
      {"sample", &FailureRow::sample},
      {"count", &FailureRow::count},
      {"retry_count", &FailureRow::retry_count},
  }};
  // The sample is left out of the key, so failures that differ only in their sample share one row.
  static auto key(const FailureRow& r) {
    return std::tie(r.date, r.script, r.error_kind, r.fingerprint);
  }
};

Status read_field(const json& value, std::string& slot) {
  auto text = read_text(value);
  if (!text) {
    return std::move(text).take_error();
  }
  slot = std::move(text).value();
  return ok_status();
}

// Takes whole numbers only: a JSON value such as 1.0 is a floating-point number and is refused,
// while negative integers are accepted.
Status read_field(const json& value, std::int64_t& slot) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    // The parser keeps non-negative numbers as unsigned 64-bit values; without this test one above
    // INT64_MAX would turn negative in the cast.
    if (v > static_cast<std::uint64_t>(INT64_MAX)) {
      return invalid_type(value, "i64");
    }
    slot = static_cast<std::int64_t>(v);
    return ok_status();
  }
  if (value.is_number_integer()) {
    slot = value.get<std::int64_t>();
    return ok_status();
  }
  return invalid_type(value, "i64");
}

// The values of a record's fields, in field order: from an object (unknown keys skipped,
// every field required) or from an array of exactly that many values.
template <class Row>
Result<std::vector<const json*>> record_fields(const json& value) {
  // The returned pointers lead into `value`, so it must stay alive and unchanged while they are
  // used.
  const auto& fields = RowFormat<Row>::fields;
  std::vector<const json*> values;
  if (value.is_array()) {
    if (value.size() != fields.size()) {
      return invalid_length(value.size(), RowFormat<Row>::record);
    }
    for (const auto& element : value) {
      values.push_back(&element);
    }
    return values;
  }
  if (!value.is_object()) {
    return invalid_type(value, RowFormat<Row>::record);
  }
  for (const auto& field : fields) {
    auto found = value.find(field.name);
    if (found == value.end()) {
      return missing_field(field.name);
    }
    values.push_back(&*found);
  }
  return values;
}

template <class Row>
Result<Row> read_row(const json& value) {
  auto values = record_fields<Row>(value);
  if (!values) {
    return std::move(values).take_error();
  }
  Row row;
  const auto& fields = RowFormat<Row>::fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The visit hands over a typed member pointer, and overload resolution then picks the text or
    // the integer read_field. The first field that does not fit ends the row.
    Status read = std::visit([&](auto member) { return read_field(*(*values)[i], row.*member); },
                             fields[i].member);
    if (!read) {
      return std::move(read).take_error();
    }
  }
  return row;
}

// Reads every row, stopping at the first error; no list is no rows.
template <class Row>
Result<std::vector<Row>> read_rows(const json* list) {
  std::vector<Row> rows;
  if (list == nullptr) {
    return rows;
  }
  if (!list->is_array()) {
    return invalid_type(*list, "a sequence");
  }
  for (const auto& element : *list) {
    auto row = read_row<Row>(element);
    if (!row) {
      return std::move(row).take_error();
    }
    rows.push_back(std::move(row).value());
  }
  return rows;
}

template <class Row>
nlohmann::ordered_json row_json(const Row& row) {
  // An ordered object keeps the keys in the order of the field table, so the file keeps the same
  // layout from one save to the next.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& field : RowFormat<Row>::fields) {
    std::visit([&](auto member) { out[field.name] = row.*member; }, field.member);
  }
  return out;
}

template <class Row>
nlohmann::ordered_json rows_json(const std::vector<Row>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    out.push_back(row_json(r));
  }
  return out;
}

// The rows as the service takes them: the stored fields and an empty "platform".
template <class Row>
json upload_items(const std::vector<Row>& rows) {
  json out = json::array();
  for (const auto& r : rows) {
    // The conversion copies the row into the plain json type used for request bodies; "platform"
    // is added only here and never reaches the stored file.
    json item = row_json(r);
    item["platform"] = "";
    out.push_back(std::move(item));
  }
  return out;
}

// The row with the key of `fresh`, else `fresh` itself added while there is room; nullptr
// when the store is full.
template <class Row>
Row* find_or_add(std::vector<Row>& rows, Row fresh) {
  // A full store still counts events for rows it already has; only new keys are turned away. The
  // pointer returned is good only until the vector next changes, so callers use it at once under
  // the lock.
  auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) {
    return RowFormat<Row>::key(r) == RowFormat<Row>::key(fresh);
  });
  if (row != rows.end()) {
    return &*row;
  }
  if (rows.size() >= kMaxStoredRows) {
    return nullptr;
  }
  rows.push_back(std::move(fresh));
  return &rows.back();
}

// Counts one event; a counter at its largest value stays there.
void count_one(std::int64_t& counter) {
  // Signed overflow is undefined behaviour in C++, so the counter must stop at the limit before
  // the increment.
  if (counter < std::numeric_limits<std::int64_t>::max()) {
    ++counter;
  }
}

template <class Row>
std::vector<Row> first_batch(const std::vector<Row>& rows) {
  // Copies from the front without removing anything; the minimum keeps the end iterator inside a
  // list shorter than a full batch.
  return std::vector<Row>(rows.begin(), rows.begin() + std::min(rows.size(), kUploadBatchRows));
}

// Takes the counters of the first n sent rows away from the stored rows with the same keys,
// then drops the rows whose count is used up.
template <class Row>
void subtract_sent(std::vector<Row>& rows, const std::vector<Row>& batch, std::size_t n) {
  // n must not exceed the size of the batch. Subtracting instead of deleting keeps events counted
  // while the upload ran: a row sent with count 5 that has since reached 7 stays with count 2.
  for (std::size_t i = 0; i < n; ++i) {
    const Row& sent = batch[i];
    auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) {
      return RowFormat<Row>::key(r) == RowFormat<Row>::key(sent);
    });
    // The row may have been pruned or cleared since the batch was taken; there is nothing left to
    // subtract then.
    if (row == rows.end()) {
      continue;
    }
    for (const auto& field : RowFormat<Row>::fields) {
      if (const auto* count = std::get_if<std::int64_t Row::*>(&field.member)) {
        (*row).*(*count) -= sent.*(*count);
      }
    }
  }
  std::erase_if(rows, [](const Row& r) { return r.count <= 0; });
}

// ---- Classification ---------------------------------------------------------------------

class Regex {
 public:
  // PCRE2_UTF and PCRE2_UCP make \s, \d and \b follow Unicode properties. A pattern that does not
  // compile is a programming error, so it throws instead of returning a status.
  explicit Regex(const char* pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (code_ == nullptr) {
      throw std::logic_error(std::string("bad statistics pattern: ") + pattern);
    }
  }
  ~Regex() { pcre2_code_free(code_); }
  // The object owns the compiled code and frees it once; a copy would free it a second time.
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Every non-overlapping match replaced, left to right; ${1} names the first group.
  std::string replace_all(std::string_view subject, const char* replacement) const {
    // The match data belongs to this call, so threads can share one Regex without a lock.
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(code_, nullptr);
    std::string out(subject.size() * 2 + 64, '\0');
    int rc = 0;
    // The first try uses a guessed size. If it is too small, PCRE2_SUBSTITUTE_OVERFLOW_LENGTH
    // makes the library store the needed length, terminating zero included, in `size`, and the
    // second try fits. On success `size` is the length without that zero.
    for (int attempt = 0; attempt < 2; ++attempt) {
      PCRE2_SIZE size = out.size();
      // PCRE2_NO_UTF_CHECK skips validation, so the subject must already be valid UTF-8;
      // classify_failure sees to that with utf8_lossy.
      rc = pcre2_substitute(
          code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
          PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK, match,
          nullptr, reinterpret_cast<PCRE2_SPTR>(replacement), PCRE2_ZERO_TERMINATED,
          reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
      if (rc == PCRE2_ERROR_NOMEMORY) {
        out.resize(size);
        continue;
      }
      out.resize(rc >= 0 ? size : 0);
      break;
    }
    pcre2_match_data_free(match);
    // If the substitution fails, the text comes back unchanged instead of empty.
    return rc >= 0 ? out : std::string(subject);
  }

 private:
  pcre2_code* code_ = nullptr;
};

// Regex can be neither copied nor moved, so the rule tables build each one in place from a
// temporary.
struct Rule {
  Regex regex;
  const char* replacement;
};

// Each pattern list is compiled once per process and then shared, read-only, by every thread.
const std::array<Rule, 5>& fingerprint_rules() {
  // Order matters. The first rule cuts the address out of "[h264 @ 0x55d0c8a1]", leaving "[h264]",
  // and is applied apart from the others. Long hexadecimal runs go before plain numbers, so
  // "12345678" becomes "<id>" and not "<n>". Sizes need their own rule because the x in
  // "1920x1080" is a word character, which leaves the number rule no boundary to match at.
  static const std::array<Rule, 5> rules{{
      {Regex(R"(\s@\s[0-9A-Fa-fx]+\])"), "]"},
      {Regex(R"(\b[0-9a-fA-F]{8,}\b)"), "<id>"},
      {Regex(R"(\b\d+x\d+\b)"), "<n>x<n>"},
      {Regex(R"(\b\d+(?:\.\d+)*\b)"), "<n>"},
      {Regex(R"(\s+)"), " "},
  }};
  return rules;
}

const std::array<Rule, 5>& scrub_rules() {
  // Quoted paths go first, while both quotes still mark their ends. The unquoted path rules run up
  // to a colon, quote or line end, so blanks inside a path are covered: "/home/a/b.mp4: No such
  // file" becomes "<path>: No such file". The last rule puts back the character before the path
  // through ${1}.
  static const std::array<Rule, 5> rules{{
      {Regex(R"(['"][^'"]*[\\/][^'"]*['"])"), "<path>"},
      {Regex(R"([a-z]+://\S+)"), "<url>"},
      {Regex(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})"), "<email>"},
      {Regex(R"(\b[A-Za-z]:[\\/][^:'"\r\n]*)"), "<path>"},
      {Regex(R"((^|[\s(=])/[^:'"\r\n]*/[^:'"\r\n]*)"), "${1}<path>"},
  }};
  return rules;
}

std::string rewrite(const Rule& rule, std::string_view text) {
  return rule.regex.replace_all(text, rule.replacement);
}

// The word lists are matched against lowercased text, so their entries must be in lower case.
constexpr std::array<std::string_view, 12> kLineWords = {
    "error",   "cannot", "could not", "failed",        "invalid",     "not found",
    "no such", "unable", "denied",    "not supported", "unsupported", "no space"};
constexpr std::array<std::string_view, 3> kDeviceWords = {"permission denied", "no space left",
                                                          "out of memory"};
constexpr std::array<std::string_view, 7> kMaterialWords = {
    "no such file",        "invalid data found",
    "moov atom not found", "does not contain any stream",
    "error opening input", "could not find codec parameters",
    "invalid argument"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

std::string error_line(std::string_view text) {
  std::vector<std::string_view> lines;
  // The pieces are views into `text`, so it must outlive them. After the last piece `start` is one
  // past the size, which ends the loop; empty text still makes one pass and yields no line.
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = trim_unicode_space(text.substr(start, end - start));
    if (!line.empty()) {
      lines.push_back(line);
    }
    start = end + 1;
  }
  // The first line with an error word wins, as later ones are often consequences. "Conversion
  // failed" is passed over because it names no cause, but it can still be returned below as the
  // last line.
  for (std::string_view line : lines) {
    std::string lower = ascii_lowercase(line);
    if (!lower.starts_with("conversion failed") && contains_any(lower, kLineWords)) {
      return std::string(line);
    }
  }
  return lines.empty() ? "no error output" : std::string(lines.back());
}

std::string error_kind(std::string_view encoder, std::string_view line) {
  std::string lower = ascii_lowercase(line);
  // Device words are tested before material words, so "Error opening input: Permission denied" is
  // "device" although it also matches the material list.
  if (contains_any(lower, kDeviceWords)) {
    return "device";
  }
  if (contains_any(lower, kMaterialWords)) {
    return "material";
  }
  // With no telling words the encoder decides: any encoder other than libx264 puts the failure
  // down to the device, while libx264 gives "crash" when ffmpeg could not be executed and "other"
  // otherwise.
  if (encoder == "libx264") {
    return lower.starts_with("failed to execute ffmpeg") ? "crash" : "other";
  }
  return "device";
}

}  // namespace

std::string pending_to_text(const Pending& pending) {
  nlohmann::ordered_json whole = nlohmann::ordered_json::object();
  whole["usage"] = rows_json(pending.usage);
  whole["failures"] = rows_json(pending.failures);
  // With its default handler dump throws on invalid UTF-8; `replace` writes U+FFFD instead, so odd
  // bytes in a row cannot stop a save.
  return whole.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Pending> parse_pending(std::string_view text) {
  if (!is_valid_utf8(text)) {
    return error_text("stream did not contain valid UTF-8");
  }
  auto parsed = parse_json_document(text, DuplicateKeys::reject);
  if (!parsed) {
    return std::move(parsed).take_error();
  }
  const json* usage = nullptr;
  const json* failures = nullptr;
  // Both layouts are accepted: an object with named lists, or an array with usage first and
  // failures second. A list left out means no rows, but one present as null reaches read_rows as a
  // value and is refused.
  if (parsed->is_array()) {
    if (parsed->size() > 2) {
      return invalid_length(parsed->size(), "struct Pending with 2 elements");
    }
    usage = parsed->size() > 0 ? &(*parsed)[0] : nullptr;
    failures = parsed->size() > 1 ? &(*parsed)[1] : nullptr;
  } else if (parsed->is_object()) {
    auto u = parsed->find("usage");
    auto f = parsed->find("failures");
    usage = u != parsed->end() ? &*u : nullptr;
    failures = f != parsed->end() ? &*f : nullptr;
  } else {
    return invalid_type(*parsed, "struct Pending");
  }
  auto usage_rows = read_rows<UsageRow>(usage);
  if (!usage_rows) {
    return std::move(usage_rows).take_error();
  }
  auto failure_rows = read_rows<FailureRow>(failures);
  if (!failure_rows) {
    return std::move(failure_rows).take_error();
  }
  // Reached only when every row was read; one bad row refuses the whole text, so no partly read
  // store is returned.
  return Pending{std::move(usage_rows).value(), std::move(failure_rows).value()};
}

std::optional<std::filesystem::path> telemetry_path() {
  auto work_dir = work_dir_variable();
  // Without a work directory there is no file: the store then counts in memory only, since load
  // finds nothing to read and save returns early.
  if (!work_dir) {
    return std::nullopt;
  }
  return *work_dir / "data" / "telemetry.json";
}

std::string date_string(std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  // Days follow the local time zone. The fixed order of year, month and day makes text order equal
  // date order, which prune_pending relies on.
  localtime_r(&t, &local);
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return std::string(text, n);
}

std::string today_string() {
  return date_string(std::chrono::system_clock::now());
}

std::string scrub_sensitive(std::string_view text) {
  std::string out(text);
  for (const Rule& rule : scrub_rules()) {
    out = rewrite(rule, out);
  }
  return out;
}

std::string sanitize_fingerprint_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // The length comes from the lead byte alone, so the input must be valid UTF-8. For example, a
    // two-byte "é" becomes one blank, not two.
    auto c = static_cast<unsigned char>(text[i]);
    // One blank per character: a multi-byte sequence counts once.
    std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (c == '"' || c == '\'' || c == '`') {
      // removed
    } else if (c >= 0x21 && c <= 0x7E) {
      out += static_cast<char>(c);
    } else {
      out += ' ';
    }
    i += length;
  }
  return out;
}

ClassifiedFailure classify_failure(std::string_view encoder, std::string_view error_text) {
  std::string text = utf8_lossy(error_text);
  std::string line = error_line(text);
  std::string fingerprint = std::string(encoder) + ": " + line;
  // The encoder name has not been checked for valid UTF-8, so the joined text is cleaned again
  // before the regular expressions see it.
  fingerprint = rewrite(fingerprint_rules()[0], utf8_lossy(fingerprint));
  // Scrubbing has to come before the character clean-up, which removes the quotes that the
  // quoted-path rule looks for.
  fingerprint = scrub_sensitive(fingerprint);
  fingerprint = sanitize_fingerprint_chars(fingerprint);
  // With libx264, the line "[h264 @ 0x55d0c8a1] error while decoding MB 12 34" ends up as
  // "libx264: [h264] error while decoding MB <n> <n>", so runs that differ only in numbers share a
  // row.
  for (std::size_t i = 1; i < fingerprint_rules().size(); ++i) {
    fingerprint = rewrite(fingerprint_rules()[i], fingerprint);
  }
  // The end is trimmed again because the cut at 160 characters may fall just after a blank.
  fingerprint = std::string(
      trim_unicode_space_end(first_chars(trim_unicode_space(fingerprint), kFingerprintChars)));
  // The whole line is scrubbed before the cut; a path or address cut short first might no longer
  // match its rule. Numbers stay in the sample, unlike in the fingerprint.
  std::string sample(first_chars(scrub_sensitive(line), kSampleChars));
  return ClassifiedFailure{error_kind(encoder, line), std::move(fingerprint), std::move(sample)};
}

StatsStore::StatsStore(PathSource path, Clock now) : path_(std::move(path)), now_(std::move(now)) {}

// The caller must hold the mutex, and the reference is used only under that lock.
Pending& StatsStore::load() {
  if (!pending_) {
    // The empty store is put in place before reading, so a missing path, an unreadable file or
    // refused text leaves zero rows, and the file is not tried again on later calls.
    pending_ = Pending{};
    if (auto path = path_()) {
      if (auto bytes = read_whole_file(*path)) {
        if (auto parsed = parse_pending(*bytes)) {
          pending_ = std::move(parsed).value();
          // Rows past the cap, which the store never writes, are dropped.
          if (pending_->usage.size() > kMaxStoredRows) {
            pending_->usage.resize(kMaxStoredRows);
          }
          if (pending_->failures.size() > kMaxStoredRows) {
            pending_->failures.resize(kMaxStoredRows);
          }
        }
      }
    }
  }
  return *pending_;
}

// Needs the mutex held and load called before, as it dereferences pending_. A failed write is only
// logged: the counters stay in memory, and the next save writes them all again.
void StatsStore::save() {
  auto path = path_();
  if (!path) {
    return;
  }
  if (auto status = replace_json_file(*path, pending_to_text(*pending_)); !status) {
    LOG_DEBUG("[telemetry] failed to save counters: {}", status.error());
  }
}

void StatsStore::count_usage(std::string_view category, std::string_view feature,
                             std::optional<bool> outcome) {
  std::string date = date_string(now_());
  std::lock_guard lock(mutex_);
  // A null row means the store is full, and the event is then not counted. An event without an
  // outcome raises only the total, so count may exceed successes and failures together.
  if (UsageRow* row =
          find_or_add(load().usage, UsageRow{date, std::string(category), std::string(feature)})) {
    count_one(row->count);
    if (outcome) {
      count_one(*outcome ? row->success_count : row->fail_count);
    }
  }
  save();
}

void StatsStore::count_failure(std::string_view script, const ClassifiedFailure& failure,
                               bool retry) {
  std::string date = date_string(now_());
  std::lock_guard lock(mutex_);
  if (FailureRow* row = find_or_add(
          load().failures,
          FailureRow{date, std::string(script), failure.error_kind, failure.fingerprint, {}})) {
    // The latest sample replaces the earlier one. A retry raises both count and retry_count.
    row->sample = failure.sample;
    count_one(row->count);
    if (retry) {
      count_one(row->retry_count);
    }
  }
  save();
}

// The rows stay in the store, so a failed upload loses nothing and a later call can return them
// again. ack_usage_rows must follow for the rows that did arrive, or they will be sent twice.
std::vector<UsageRow> StatsStore::take_usage_batch() {
  std::lock_guard lock(mutex_);
  auto batch = first_batch(load().usage);
  save();
  return batch;
}

std::vector<FailureRow> StatsStore::take_failure_batch() {
  std::lock_guard lock(mutex_);
  auto batch = first_batch(load().failures);
  save();
  return batch;
}

// `batch` is the list that take_usage_batch returned, and n says how many rows from its front were
// accepted, so a partly accepted upload can be acknowledged as well.
void StatsStore::ack_usage_rows(const std::vector<UsageRow>& batch, std::size_t n) {
  std::lock_guard lock(mutex_);
  subtract_sent(load().usage, batch, n);
  save();
}

void StatsStore::ack_failure_rows(const std::vector<FailureRow>& batch, std::size_t n) {
  std::lock_guard lock(mutex_);
  subtract_sent(load().failures, batch, n);
  save();
}

void StatsStore::prune_pending() {
  std::string cutoff = date_string(now_() - kPruneAge);
  std::lock_guard lock(mutex_);
  Pending& pending = load();
  // The comparison is strict, so rows dated exactly on the cutoff day stay.
  std::erase_if(pending.usage, [&](const UsageRow& r) { return r.date < cutoff; });
  std::erase_if(pending.failures, [&](const FailureRow& r) { return r.date < cutoff; });
  save();
}

void StatsStore::clear_pending() {
  std::lock_guard lock(mutex_);
  Pending& pending = load();
  pending.usage.clear();
  pending.failures.clear();
  save();
}

StatsStore& pending_stats() {
  // Initialised once, even when several threads call first. Sharing one store matters because the
  // mutex and the counters in memory belong to the object; a second store on the same file would
  // overwrite its counts.
  static StatsStore store(telemetry_path, [] { return std::chrono::system_clock::now(); });
  return store;
}

json rows_to_upload(const std::vector<UsageRow>& rows) {
  return upload_items(rows);
}

json rows_to_upload(const std::vector<FailureRow>& rows) {
  return upload_items(rows);
}

}  // namespace zc
