/*
 * Checks a manifest for a newer release and replaces the running executable with the signed
 * package it names. Both commands build an Updater from the application's settings, then fetch and
 * read the manifest on a separate thread because the fetch blocks. Installing downloads to a
 * staged file beside the executable, verifies the signature, matches the signed comment against
 * the manifest, and only then replaces the target. Every step reports failure through a Result or
 * Status, which the commands prefix with the phase that failed.
 */
#include "service/updater.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/json_text.h"
#include "base/log.h"
#include "base/own_thread.h"
#include "base/utf8_text.h"
#include "platform/process.h"
#include "platform/self_update.h"
#include "platform/staged_file.h"
#include "service/file_fetch.h"
#include "service/http_get.h"

namespace zc {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast";
// The line breaks are part of the separator, so a "---" on the very first line of the notes does
// not split them.
constexpr std::string_view kBodySeparator = "\n---\n";
constexpr auto kManifestTimeout = std::chrono::seconds(30);
constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{1} << 20;

// The force flag of a release-notes head: one JSON object whose `force_update`, when present
// (once), is a boolean; other keys are ignored.
Result<bool> read_update_body_metadata(std::string_view head) {
  // Only a repeated flag of the head itself makes it unreadable.
  int force_keys = 0;
  // With last_wins a repeated key would vanish silently, so the callback counts the flag while
  // parsing. Depth 1 is the outermost object: a `force_update` inside a nested object has a
  // greater depth and is not counted.
  auto parsed = parse_json_document(
      head, DuplicateKeys::last_wins, [&](int depth, json::parse_event_t event, const auto& value) {
        if (event == json::parse_event_t::key && depth == 1 && value == "force_update") {
          ++force_keys;
        }
      });
  if (!parsed) {
    return std::move(parsed).take_error();
  }
  if (!parsed->is_object()) {
    return invalid_type(*parsed, "struct UpdateBodyMetadata");
  }
  if (force_keys > 1) {
    return error_text("duplicate field `force_update`");
  }
  auto flag = parsed->find("force_update");
  if (flag == parsed->end()) {
    return false;
  }
  return read_bool(*flag);
}

// "{year}-{month}-{day}T{hour}:{minute}:{second}[.{fraction}]{Z | ±hh:mm}"
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  // Reads exactly `width` digits, with no sign or space allowed. On failure neither the position
  // nor `out` changes.
  bool number(std::size_t width, int& out) {
    if (pos_ + width > text_.size()) {
      return false;
    }
    int value = 0;
    for (std::size_t k = 0; k < width; ++k) {
      char c = text_[pos_ + k];
      if (c < '0' || c > '9') {
        return false;
      }
      value = value * 10 + (c - '0');
    }
    pos_ += width;
    out = value;
    return true;
  }
  // Consumes one character if it is among `choices`, so "Tt" accepts either case; it does not
  // match a whole word.
  bool literal(std::string_view choices) {
    if (pos_ < text_.size() && choices.find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool next_is(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  // Does no bounds check: call it only after next_is has confirmed a character.
  char take() { return text_[pos_++]; }
  bool at_end() const { return pos_ == text_.size(); }
  // Digits after the point, as nanoseconds; digits past the ninth are dropped.
  bool fraction(std::uint32_t& nanos) {
    std::size_t start = pos_;
    std::uint32_t value = 0;
    std::size_t kept = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // Nine digits reach at most 999,999,999, which fits 32 bits; further digits are consumed but
      // not added.
      if (kept < 9) {
        value = value * 10 + static_cast<std::uint32_t>(text_[pos_] - '0');
        ++kept;
      }
      ++pos_;
    }
    // Pads to nine places so that position counts: ".5" holds 5 after one digit and becomes
    // 500,000,000.
    for (; kept < 9; ++kept) {
      value *= 10;
    }
    nanos = value;
    // False when no digit followed the point, which makes a date such as "03:04:05.Z" invalid.
    return pos_ > start;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// `month` must be 1 to 12, since it indexes the table; parse_release_date tests the month first.
// The year 2000 is a leap year, 1900 is not.
int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// A required text member. A wrong type is reported with the key in front, so the message tells
// which member was at fault.
Result<std::string> text_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) {
    return missing_field(key);
  }
  auto text = read_text(*it);
  if (!text) {
    return error_text(fmt::format("`{}`: {}", key, text.error()));
  }
  return text;
}

// A text member that may be missing or null.
Result<std::optional<std::string>> optional_text_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return std::optional<std::string>();
  }
  auto text = text_member(object, key);
  if (!text) {
    return std::move(text).take_error();
  }
  return std::optional<std::string>(std::move(text).value());
}

std::string manifest_fetch_failure(const HttpFetch& fetched) {
  switch (fetched.stage) {
    case HttpGetStage::stopped:
      return fmt::format("the update manifest request was answered with {}", fetched.error);
    case HttpGetStage::body_failed:
      return fmt::format("the update manifest could not be read: {}", fetched.error);
    default:
      return fmt::format("the update manifest request failed: {}", fetched.error);
  }
}

// The package in a staged file beside `executable`, whole and within the limits.
Result<platform::StagedFile> fetch_package(const UpdateRelease& release,
                                           const PackageLimits& limits,
                                           const std::filesystem::path& executable) {
  // The executable's path decides where the staged file is created. Being its neighbour, the file
  // can later be renamed over it, which would not work across file systems.
  FileFetch fetched = fetch_to_staged_file(
      {HttpGetRequest{release.url, {}, std::nullopt, limits.stall}, executable, limits.max_bytes});
  switch (fetched.stage) {
    case BodyStage::done:
      break;
    case BodyStage::request_failed:
      return error_text(fmt::format("the update package request failed: {}", fetched.error));
    case BodyStage::refused_status:
      return error_text(
          fmt::format("the update package request was answered with {}", fetched.error));
    case BodyStage::short_body:
    case BodyStage::body_failed:
      return error_text(fmt::format("the update package could not be read: {}", fetched.error));
    case BodyStage::too_large:
      return error_text(
          fmt::format("the update package is larger than {} bytes", limits.max_bytes));
    case BodyStage::stopped:  // the staged file failed
      return error_text(fetched.failed_step == StagedFileStep::create
                            ? fmt::format("cannot create a file next to {}: {}",
                                          executable.string(), fetched.error)
                            : fmt::format("cannot write a file next to {}: {}", executable.string(),
                                          fetched.error));
  }
  // Only the `done` case leaves the switch without returning, so the file is present here.
  return std::move(*fetched.file);
}

// One tab-separated "name:value" field of a trusted comment, present exactly once.
Result<std::string> signed_field(std::string_view comment, std::string_view name) {
  std::optional<std::string> found;
  // The bound is inclusive so that an empty last field is visited too. When no tab is left, `end`
  // becomes the comment's size and `start` moves one past it, which ends the loop.
  for (std::size_t start = 0; start <= comment.size();) {
    std::size_t end = std::min(comment.find('\t', start), comment.size());
    std::string_view text = comment.substr(start, end - start);
    // The length test keeps the index in range, and the colon test stops "file" from matching
    // "filename:x". From "file:app.bin" the value is "app.bin"; "file:" alone counts as present
    // with an empty value.
    if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == ':') {
      // A repeated field is an error even when both values agree, so no rule is needed for which
      // one counts.
      if (found) {
        return error_text(fmt::format("the signed comment names `{}` twice", name));
      }
      found = std::string(text.substr(name.size() + 1));
    }
    start = end + 1;
  }
  if (!found) {
    return error_text(fmt::format("the signed comment names no `{}`", name));
  }
  return *found;
}

// The signed comment must name the file of the manifest's address, the platform entry the
// package came from and the announced version: a package signed for another platform or
// release cannot be offered as this one.
Status check_binding(const std::string& comment, const UpdateRelease& release) {
  auto file = url_file_name(release.url);
  if (!file) {
    return std::move(file).take_error();
  }
  // The pairs refer to the strings of `file` and `release` without copying them; both outlive the
  // loop.
  std::pair<std::string_view, const std::string&> expected[] = {
      {"file", *file}, {"platform", release.platform}, {"version", release.version}};
  for (const auto& [name, value] : expected) {
    auto signed_value = signed_field(comment, name);
    if (!signed_value) {
      return std::move(signed_value).take_error();
    }
    // The comparison is exact text, not version precedence: "v1.8.0" does not match "1.8.0".
    if (*signed_value != value) {
      return error_text(
          fmt::format("the package is signed for {} `{}`, not `{}`", name, *signed_value, value));
    }
  }
  return ok_status();
}

}  // namespace

UpdateBody parse_update_body(const std::optional<std::string>& notes) {
  if (!notes) {
    return {};
  }
  // Only the first separator splits; later ones stay in the body.
  std::size_t at = notes->find(kBodySeparator);
  if (at == std::string::npos) {
    return {notes, false};
  }
  std::string_view whole = *notes;
  auto force = read_update_body_metadata(trim_unicode_space(whole.substr(0, at)));
  if (!force) {
    LOG_DEBUG("Failed to parse update body metadata: {}", force.error());
    // Ordinary notes may contain a "---" rule of their own. What precedes it is then not a JSON
    // object, so the text is kept whole and the flag stays false.
    return {notes, false};
  }
  // For the notes `{"force_update":true}`, a separator line and "Fixes", the body is "Fixes" and
  // the flag true. If nothing but space follows the separator, the body stays empty.
  std::string_view rest = trim_unicode_space(whole.substr(at + kBodySeparator.size()));
  UpdateBody body;
  if (!rest.empty()) {
    body.body = std::string(rest);
  }
  body.force_update = *force;
  return body;
}

Result<ReleaseDate> parse_release_date(std::string_view rfc3339) {
  auto invalid = [&] { return error_text(fmt::format("invalid RFC 3339 date `{}`", rfc3339)); };
  DateReader in(rfc3339);
  ReleaseDate d;
  // Each call advances the reader, so the order of the conditions is the date's layout, and the
  // first mismatch ends the reading. Ranges are checked later, once all the fields are in.
  if (!in.number(4, d.year) || !in.literal("-") || !in.number(2, d.month) || !in.literal("-") ||
      !in.number(2, d.day) || !in.literal("Tt") || !in.number(2, d.hour) || !in.literal(":") ||
      !in.number(2, d.minute) || !in.literal(":") || !in.number(2, d.second)) {
    return invalid();
  }
  if (in.literal(".") && !in.fraction(d.nanosecond)) {
    return invalid();
  }
  // "Z" leaves the offset at zero; otherwise a sign is required.
  if (!in.literal("Zz")) {
    if (!in.next_is('+') && !in.next_is('-')) {
      return invalid();
    }
    int sign = in.take() == '-' ? -1 : 1;
    int hours = 0;
    int minutes = 0;
    if (!in.number(2, hours) || !in.literal(":") || !in.number(2, minutes) || hours > 23 ||
        minutes > 59) {
      return invalid();
    }
    // "-05:30" gives -(5 * 3600 + 30 * 60) = -19,800 seconds.
    d.offset_seconds = sign * (hours * 3600 + minutes * 60);
  }
  // The month range has to be tested before days_in_month uses it. Text left after the offset
  // makes the date invalid, and so does a leap second written as 60.
  if (!in.at_end() || d.month < 1 || d.month > 12 || d.day < 1 ||
      d.day > days_in_month(d.year, d.month) || d.hour > 23 || d.minute > 59 || d.second > 59) {
    return invalid();
  }
  return d;
}

std::string release_date_text(const ReleaseDate& date) {
  // Padding to nine digits before trimming keeps leading zeros: 50,000,000 ns becomes "050000000"
  // and then "05". One digit is always kept, so zero prints as "0".
  std::string fraction = fmt::format("{:09}", date.nanosecond);
  while (fraction.size() > 1 && fraction.back() == '0') {
    fraction.pop_back();
  }
  // The sign is printed separately from the magnitude, because half an hour west has zero hours
  // and would lose its minus. An offset of -19,800 prints as "-05:30:00".
  int offset = date.offset_seconds < 0 ? -date.offset_seconds : date.offset_seconds;
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", date.year,
                     date.month, date.day, date.hour, date.minute, date.second, fraction,
                     date.offset_seconds < 0 ? '-' : '+', offset / 3600, offset / 60 % 60,
                     offset % 60);
}

// Version, notes, date and the `platforms` map are validated before the versions are compared, so
// a malformed manifest is an error even when it offers nothing newer.
Result<std::optional<UpdateRelease>> read_update_manifest(const json& manifest,
                                                          const SemVer& current,
                                                          std::string_view target) {
  if (!manifest.is_object()) {
    return invalid_type(manifest, "an update manifest object");
  }
  auto version_text = text_member(manifest, "version");
  if (!version_text) {
    return std::move(version_text).take_error();
  }
  auto version = parse_semver(*version_text);
  if (!version) {
    return std::move(version).take_error();
  }
  auto notes = optional_text_member(manifest, "notes");
  if (!notes) {
    return std::move(notes).take_error();
  }
  auto date_text = optional_text_member(manifest, "pub_date");
  if (!date_text) {
    return std::move(date_text).take_error();
  }
  std::optional<ReleaseDate> date;
  // The outer Result has already been checked; this tests the optional inside it, which is empty
  // for a missing or null date.
  if (*date_text) {
    auto parsed = parse_release_date(**date_text);
    if (!parsed) {
      return std::move(parsed).take_error();
    }
    date = *parsed;
  }
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end()) {
    return missing_field("platforms");
  }
  if (!platforms->is_object()) {
    return error_text(fmt::format("`platforms`: {}", invalid_type(*platforms, "a map").text));
  }
  // An equal or older version ends here, before the platform lookup, so a missing package for this
  // platform is an error only for a newer release.
  if (compare_semver(*version, current) != std::strong_ordering::greater) {
    return std::optional<UpdateRelease>();
  }
  auto entry = platforms->find(target);
  if (entry == platforms->end()) {
    return error_text(fmt::format("the update manifest offers no package for {}", target));
  }
  if (!entry->is_object()) {
    return error_text(fmt::format("`{}`: {}", target, invalid_type(*entry, "a map").text));
  }
  auto url = text_member(*entry, "url");
  if (!url) {
    return std::move(url).take_error();
  }
  auto signature = text_member(*entry, "signature");
  if (!signature) {
    return std::move(signature).take_error();
  }
  // The version is kept as the manifest spells it, and `target` is stored as the platform, because
  // check_binding later compares both with the signed comment.
  return std::optional<UpdateRelease>(
      UpdateRelease{std::move(version_text).value(), date, std::move(notes).value(),
                    std::string(target), std::move(url).value(), std::move(signature).value()});
}

nlohmann::ordered_json update_info_json(const std::optional<UpdateRelease>& release) {
  nlohmann::ordered_json info;
  // The five keys are set up front, so the answer has the same shape with or without a release;
  // the values that exist are then filled in.
  info["should_update"] = release.has_value();
  info["version"] = nullptr;
  info["date"] = nullptr;
  info["body"] = nullptr;
  info["force_update"] = false;
  if (release) {
    info["version"] = release->version;
    if (release->date) {
      info["date"] = release_date_text(*release->date);
    }
    UpdateBody body = parse_update_body(release->notes);
    if (body.body) {
      info["body"] = *body.body;
    }
    info["force_update"] = body.force_update;
  }
  return info;
}

// Reads the settings anew on each call and fails on the first unusable one: endpoint, public key,
// then the application's own version. The package limits are the defaults, 256 MiB and 30 seconds
// without data.
Result<Updater> build_updater(const AppHandle& app) {
  UpdaterSettings settings = app.updater_settings();
  if (settings.endpoint.empty()) {
    return error_text("no update endpoint is configured");
  }
  auto key_file = decode_base64(settings.public_key);
  if (!key_file) {
    return error_text("the public key is not valid base64");
  }
  auto key = read_minisign_public_key(*key_file);
  if (!key) {
    return error_text(fmt::format("invalid public key: {}", key.error()));
  }
  auto current = parse_semver(app.version());
  if (!current) {
    return std::move(current).take_error();
  }
  return Updater{settings.endpoint, *key, std::move(current).value(), PackageLimits{}};
}

Result<std::optional<UpdateRelease>> check_for_update(const Updater& updater) {
  HttpFetch fetched = http_fetch(
      HttpGetRequest{updater.endpoint, {{"Accept", "application/json"}}, kManifestTimeout},
      kMaxManifestBytes);
  if (fetched.stage != HttpGetStage::done) {
    return error_text(manifest_fetch_failure(fetched));
  }
  // Repeated keys are rejected here, unlike in the head of the notes, so a manifest cannot carry
  // two versions or two addresses under one key.
  auto manifest = parse_json_document(fetched.body, DuplicateKeys::reject);
  if (!manifest) {
    return error_text(fmt::format("the update manifest is not JSON: {}", manifest.error()));
  }
  return read_update_manifest(*manifest, updater.current, platform::update_target());
}

Status install_update(const Updater& updater, const UpdateRelease& release,
                      const std::filesystem::path& executable) {
  // The signature is decoded and parsed before the download, so a malformed one fails without
  // fetching the package.
  auto signature_file = decode_base64(release.signature);
  if (!signature_file) {
    return error_text("the package signature is not valid base64");
  }
  auto signature = read_minisign_signature(*signature_file);
  if (!signature) {
    return std::move(signature).take_error();
  }
  auto package = fetch_package(release, updater.package, executable);
  if (!package) {
    return std::move(package).take_error();
  }
  // Verification reads the staged file itself, the same one that is later put in place. The
  // trusted comment is consulted only after the signature has verified.
  Status verified = verify_minisign_file(updater.key, *signature, package->path());
  if (verified) {
    verified = check_binding(signature->trusted_comment, release);
  }
  if (!verified) {
    return error_text(fmt::format("the update package is refused: {}", verified.error()));
  }
  // These steps return an error code, zero for success, and the first failure skips the rest. The
  // mode is copied so that the new file has the old one's permissions, and the data is synced
  // before the replacement so that the executable's name does not point to unwritten contents.
  int error = package->copy_mode_from(executable);
  if (error == 0) {
    error = package->sync();
  }
  if (error == 0) {
    error = package->replace_target();
  }
  if (error != 0) {
    return error_text(
        fmt::format("cannot replace {}: {}", executable.string(), platform::os_error_text(error)));
  }
  return ok_status();
}

boost::asio::awaitable<Result<json>> check_tauri_update(AppHandle& app) {
  auto updater = build_updater(app);
  if (!updater) {
    co_return error_text("Failed to build updater: " + updater.error());
  }
  // The lambda refers to `updater` in this coroutine's frame, which stays alive while the
  // coroutine is suspended.
  auto release = co_await run_on_own_thread([&] { return check_for_update(*updater); });
  if (!release) {
    std::string text = "Failed to check for updates: " + release.error();
    LOG_ERROR("{}", text);
    co_return error_text(std::move(text));
  }
  co_return json(update_info_json(*release));
}

boost::asio::awaitable<Result<json>> install_and_relaunch_update(AppHandle& app) {
  auto updater = build_updater(app);
  if (!updater) {
    co_return error_text("Failed to build updater: " + updater.error());
  }
  // The manifest is fetched again instead of reusing an earlier check, so the release installed is
  // the one offered now, which may differ from the one last shown.
  auto release = co_await run_on_own_thread([&] { return check_for_update(*updater); });
  if (!release) {
    co_return error_text("Failed to check for updates: " + release.error());
  }
  // Two levels are tested: the Result above tells whether the check worked, the optional here
  // whether it found a newer release.
  if (!*release) {
    co_return error_text("No update available");
  }
  // The return type is spelled out because the two returns have different types, both of which
  // convert to Status.
  Status installed = co_await run_on_own_thread([&]() -> Status {
    auto executable = app.executable();
    if (!executable) {
      return std::move(executable).take_error();
    }
    return install_update(*updater, **release, *executable);
  });
  if (!installed) {
    co_return error_text("Failed to install update: " + installed.error());
  }
  // Reached only once the executable has been replaced; there is no value to answer after this
  // call.
  app.restart();
}

}  // namespace zc
