/*
 * Asks the web service which libraries it offers, checks the answer strictly and hands it back as
 * JSON with a fixed key order. check_libs_update drives the work: it builds the URL and headers,
 * fetches on a separate thread, gives the body to read_check_libs_reply and rebuilds the result
 * with check_libs_response_json. While the text is parsed, RepeatedFieldCheck notes duplicate
 * keys; nested readers built on read_fields then fill the structs. Errors travel upward as Result
 * or Status values, and a failing field ends the reading.
 */
#include "service/libs_check.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/json_text.h"
#include "base/log.h"
#include "base/own_thread.h"
#include "local/machine_identity.h"
#include "platform/app_dirs.h"
#include "service/http_get.h"
#include "service/request_util.h"

namespace zc {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast";
constexpr auto kRequestTimeout = std::chrono::seconds(10);

// The fields of each record, in the record's order.
constexpr std::array<std::string_view, 2> kResponseFields{"code", "data"};
constexpr std::array<std::string_view, 2> kDataFields{"platform", "libs"};
constexpr std::array<std::string_view, 3> kLibFields{"name", "version", "downloadUrl"};

// One record's named fields: a present field of the wrong type is reported first, in key
// order, then the first missing field in the record's order.
template <std::size_t N>
Status read_fields(const json& value, std::string_view record,
                   const std::array<std::string_view, N>& names,
                   const std::array<std::function<Status(const json&)>, N>& readers) {
  if (!value.is_object()) {
    return invalid_type(value, record);
  }
  for (const auto& [key, field] : value.items()) {
    // The two arrays run in parallel: readers[i] handles the field called names[i]. A key that
    // matches no name is ignored.
    for (std::size_t i = 0; i < N; ++i) {
      if (key == names[i]) {
        if (Status read = readers[i](field); !read) {
          return read;
        }
      }
    }
  }
  // Runs only after the present fields were read, so {"code": "x"} reports the wrong type of code
  // and not the missing data.
  for (std::string_view name : names) {
    if (!value.contains(name)) {
      return missing_field(name);
    }
  }
  return ok_status();
}

// Makes a reader that stores a field's text in `out`. It captures a reference, so the target must
// outlive the returned function; the callers pass members of a local record that is still alive
// while read_fields runs.
auto text_into(std::string& out) {
  return [&out](const json& field) -> Status {
    auto text = read_text(field);
    if (!text) {
      return std::move(text).take_error();
    }
    out = std::move(text).value();
    return ok_status();
  };
}

Result<LibInfo> read_lib_info(const json& value) {
  LibInfo lib;
  Status read =
      read_fields<3>(value, "struct LibInfo", kLibFields,
                     {text_into(lib.name), text_into(lib.version), text_into(lib.download_url)});
  if (!read) {
    return std::move(read).take_error();
  }
  return lib;
}

// The readers write straight into `data`. On an error the half-filled record is dropped and only
// the error leaves.
Result<CheckLibsData> read_check_libs_data(const json& value) {
  CheckLibsData data;
  auto libs = [&](const json& field) -> Status {
    if (!field.is_array()) {
      return invalid_type(field, "a sequence");
    }
    // The libraries keep the reply's order, and one bad element fails the whole list. An empty
    // array is valid.
    for (const json& element : field) {
      auto lib = read_lib_info(element);
      if (!lib) {
        return std::move(lib).take_error();
      }
      data.libs.push_back(std::move(lib).value());
    }
    return ok_status();
  };
  Status read =
      read_fields<2>(value, "struct CheckLibsData", kDataFields, {text_into(data.platform), libs});
  if (!read) {
    return std::move(read).take_error();
  }
  return data;
}

// Takes whole numbers only: 20000 passes, while 20000.0 is parsed as a floating-point number and
// ends as a wrong type.
Status read_i32(const json& value, std::int32_t& out) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    // An unsigned value is compared as unsigned, because 18446744073709551615 read as a signed
    // 64-bit number would become -1 and pass the range check. 2147483648, one above INT32_MAX, is
    // refused.
    bool fits =
        value.is_number_unsigned()
            ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT32_MAX)
            : value.get<std::int64_t>() >= INT32_MIN && value.get<std::int64_t>() <= INT32_MAX;
    if (!fits) {
      return error_text(fmt::format("invalid value: {}, expected i32", describe_json_value(value)));
    }
    out = static_cast<std::int32_t>(value.get<std::int64_t>());
    return ok_status();
  }
  return invalid_type(value, "i32");
}

// Watches the parse for a key that one of the records names appearing twice in the object
// that holds the record; repeated keys the records do not read are left alone.
class RepeatedFieldCheck {
 public:
  void operator()(int, json::parse_event_t event, const json& parsed) {
    using Event = json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        // role_of judges the new container by its parent, so it must run while the parent is still
        // on top of the stack.
        open_.push_back({role_of(event), {}, {}});
        break;
      case Event::object_end:
      case Event::array_end:
        open_.pop_back();
        break;
      case Event::key: {
        Open& object = open_.back();
        object.key = parsed.get<std::string>();
        // The name test comes first, so keys outside the record never enter `seen`. insert reports
        // false when the key is already there, and only the first repeat is kept.
        if (names(object.role, object.key) && !object.seen.insert(object.key).second &&
            !repeated_) {
          repeated_ = object.key;
        }
        break;
      }
      default:
        break;
    }
  }

  // The first repeated field, in the order of the text.
  const std::optional<std::string>& repeated() const { return repeated_; }

 private:
  enum class Role { response, data, libs, lib, other };
  // One entry for each container the parser is currently inside. At the first library of {"data":
  // {"libs": [{ the stack holds response, data, libs and lib.
  struct Open {
    Role role;
    std::set<std::string> seen;
    std::string key;  // the latest key of an object
  };

  // Derives a container's role from its parent's role and latest key. Anything off the expected
  // path becomes `other`, and so does everything nested in it, so a "code" repeated inside an
  // unrelated object is not reported.
  Role role_of(json::parse_event_t event) const {
    bool object = event == json::parse_event_t::object_start;
    if (open_.empty()) {
      return object ? Role::response : Role::other;
    }
    const Open& parent = open_.back();
    if (object && parent.role == Role::response && parent.key == "data") {
      return Role::data;
    }
    if (!object && parent.role == Role::data && parent.key == "libs") {
      return Role::libs;
    }
    if (object && parent.role == Role::libs) {
      return Role::lib;
    }
    return Role::other;
  }

  static bool names(Role role, std::string_view key) {
    auto among = [&](const auto& fields) {
      return std::find(fields.begin(), fields.end(), key) != fields.end();
    };
    switch (role) {
      case Role::response:
        return among(kResponseFields);
      case Role::data:
        return among(kDataFields);
      case Role::lib:
        return among(kLibFields);
      default:
        return false;
    }
  }

  std::vector<Open> open_;
  std::optional<std::string> repeated_;
};

}  // namespace

// Both fields are required whatever the code says: {"code": 50000} without data fails here as a
// missing field, before check_libs_update gets to compare the code.
Result<CheckLibsResponse> read_check_libs_response(const json& reply) {
  CheckLibsResponse response;
  auto data = [&](const json& field) -> Status {
    auto read = read_check_libs_data(field);
    if (!read) {
      return std::move(read).take_error();
    }
    response.data = std::move(read).value();
    return ok_status();
  };
  Status read = read_fields<2>(reply, "struct CheckLibsResponse", kResponseFields,
                               {[&](const json& f) { return read_i32(f, response.code); }, data});
  if (!read) {
    return std::move(read).take_error();
  }
  return response;
}

Result<CheckLibsResponse> read_check_libs_reply(std::string_view text) {
  RepeatedFieldCheck repeated;
  // std::ref makes the parser report to this very object; a copy would collect the repeats and
  // leave `repeated` empty.
  auto reply = parse_json_document(text, DuplicateKeys::last_wins, std::ref(repeated));
  // Looked at before the parse result, so a text that repeats a field and is malformed further on
  // reports the duplicate.
  if (repeated.repeated()) {
    return error_text(fmt::format("duplicate field `{}`", *repeated.repeated()));
  }
  if (!reply) {
    return std::move(reply).take_error();
  }
  return read_check_libs_response(*reply);
}

// ordered_json keeps insertion order, so the order of the assignments below is the key order of
// the output.
nlohmann::ordered_json check_libs_response_json(const CheckLibsResponse& response) {
  // Created as an array so that an empty list is written as [] and not as null.
  nlohmann::ordered_json libs = nlohmann::ordered_json::array();
  for (const LibInfo& lib : response.data.libs) {
    nlohmann::ordered_json entry;
    entry["name"] = lib.name;
    entry["version"] = lib.version;
    entry["downloadUrl"] = lib.download_url;
    libs.push_back(std::move(entry));
  }
  nlohmann::ordered_json out;
  out["code"] = response.code;
  out["data"]["platform"] = response.data.platform;
  out["data"]["libs"] = std::move(libs);
  return out;
}

// `base` must come without a trailing slash, as api_base_url returns it, because the path starts
// with one.
std::string check_libs_url(std::string_view base, std::int64_t time_ms) {
  return fmt::format("{}/front-api/check_libs_v2?beta=0&time={}", base, time_ms);
}

boost::asio::awaitable<Result<json>> check_libs_update(AppHandle& app) {
  std::string platform_name(platform::kPlatformName);
  std::string application = app_name();
  std::string version = app.version();
  // Without a machine id the command ends here, before anything is sent.
  const Result<std::string>& client_id = machine_id();
  if (!client_id) {
    co_return error_text(client_id.error());
  }
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::string url = check_libs_url(api_base_url(), now.count());
  LOG_INFO("Checking libraries update from: {} (platform: {})", url, platform_name);

  // The identification goes only to the service's own origin, not along a redirect elsewhere.
  HttpGetRequest request{url,
                         {{"User-Agent", platform_name},
                          {"X-App-Id", application, true},
                          {"X-Client-Id", *client_id, true},
                          {"X-Current-Version", version, true}},
                         kRequestTimeout};
  // The lambda uses `request` by reference. That holds because the coroutine frame keeps the
  // object alive while co_await is suspended.
  HttpFetch fetched =
      co_await run_on_own_thread([&] { return http_fetch(request, kMaxReplyBytes); });
  // The stage tells how far the fetch came, and each failing stage has its own message prefix.
  // Only `done` leaves the switch, so the parser never sees the body of a failed fetch.
  switch (fetched.stage) {
    case HttpGetStage::request_failed:
      co_return error_text("Failed to fetch update info: " + fetched.error);
    case HttpGetStage::stopped:
      co_return error_text("Server returned error: " + fetched.error);
    case HttpGetStage::body_failed:
      co_return error_text("Failed to parse response: " + fetched.error);
    case HttpGetStage::done:
      break;
  }
  auto response = read_check_libs_reply(fetched.body);
  if (!response) {
    co_return error_text("Failed to parse response: " + response.error());
  }
  // A well-formed reply can still be a refusal; only kLibsListAccepted lets the list through.
  if (response->code != kLibsListAccepted) {
    co_return error_text(fmt::format("Invalid response code: {}", response->code));
  }
  co_return json(check_libs_response_json(*response));
}

}  // namespace zc
