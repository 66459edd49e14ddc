#include "libs_check.h"

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dispatcher.h"
#include "request_util.h"
#include "support/call_helpers.h"
#include "support/fake_app_handle.h"
#include "support/run_on_runtime.h"
#include "support/standin_env.h"
#include "support/test_log.h"

namespace zc {
namespace {

// Finds the command by name in the command table, so its registration is tested along with its
// body. The answer carries either the value or the error text.
test::Answer check(AppHandle& app) {
  return *test::call_command(command_table(), app, "check_libs_update", json::object());
}

// `base` with the keys of `patch` set.
json with(json base, const json& patch) {
  // Replaces keys at the top level: with `{"code", -7}` the reply keeps its `data` and differs in
  // the code alone. `base` is a copy, so the shared `kLib` stays as it is.
  base.update(patch);
  return base;
}

const json kLib = {{"name", "ffmpeg"}, {"version", "7.1"}, {"downloadUrl", "https://x/f.zip"}};

TEST(libs_check, answers_only_the_named_keys_in_their_order) {
  // `message`, `extra`, `more` and the `size` of the first entry have no place in the answer and
  // must be dropped at their three levels.
  json reply = {{"code", 20000},
                {"message", "success"},
                {"extra", true},
                {"data",
                 {{"platform", "windows"},
                  {"more", 1},
                  {"libs", json::array({with(kLib, {{"size", 5}}), kLib})}}}};
  auto response = read_check_libs_response(reply);
  ASSERT_TRUE(response.ok()) << response.error();
  // Compared as text, so that the order of the keys counts as well as their values.
  EXPECT_EQ(check_libs_response_json(*response).dump(),
            R"({"code":20000,"data":{"platform":"windows","libs":[)"
            R"({"name":"ffmpeg","version":"7.1","downloadUrl":"https://x/f.zip"},)"
            R"({"name":"ffmpeg","version":"7.1","downloadUrl":"https://x/f.zip"}]}})");
}

TEST(libs_check, replies_and_their_outcomes) {
  // A reply that would be accepted with a complete entry, so that a case fails for the one thing
  // it changes.
  auto with_lib = [](json lib) {
    return json{{"code", 20000}, {"data", {{"platform", "linux"}, {"libs", json::array({lib})}}}};
  };
  json no_url = kLib;
  no_url.erase("downloadUrl");
  json numeric_version = kLib;
  numeric_version["version"] = 5;
  // The cases also fix the order of the checks. Code 40001 with complete data is reported as a
  // code, but without `data` as a parse failure, so the shape is checked first. Status 503 is
  // refused although its body is complete, so the status comes before the body. 3000000000 is a
  // whole number but exceeds 2147483647, the largest 32-bit signed value.
  struct Case {
    std::string name;
    standin::Reply reply;
    json answer;  // a text for a rejection
    bool ok;
  } cases[] = {
      {"an empty list",
       standin::Reply::json(
           200, {{"code", 20000}, {"data", {{"platform", "windows"}, {"libs", json::array()}}}}),
       {{"code", 20000}, {"data", {{"platform", "windows"}, {"libs", json::array()}}}},
       true},
      {"another code", standin::Reply::json(200, with(with_lib(kLib), {{"code", 40001}})),
       "Invalid response code: 40001", false},
      {"a negative code", standin::Reply::json(200, with(with_lib(kLib), {{"code", -7}})),
       "Invalid response code: -7", false},
      {"an error code without data",
       standin::Reply::json(200, {{"code", 40001}, {"message", "bad"}}),
       "Failed to parse response: missing field `data`", false},
      {"an entry without its address", standin::Reply::json(200, with_lib(no_url)),
       "Failed to parse response: missing field `downloadUrl`", false},
      {"a number as version", standin::Reply::json(200, with_lib(numeric_version)),
       "Failed to parse response: invalid type: integer `5`, expected a string", false},
      {"a code with a fraction", standin::Reply::json(200, with(with_lib(kLib), {{"code", 1.5}})),
       "Failed to parse response: invalid type: floating point `1.5`, expected i32", false},
      {"a code beyond 32 bits",
       standin::Reply::json(200, with(with_lib(kLib), {{"code", 3000000000LL}})),
       "Failed to parse response: invalid value: integer `3000000000`, expected i32", false},
      {"a text as reply", standin::Reply::json(200, "x"),
       "Failed to parse response: invalid type: string \"x\", expected struct CheckLibsResponse",
       false},
      {"a refused status", standin::Reply::json(503, with_lib(kLib)),
       "Server returned error: 503 Service Unavailable", false},
      {"not JSON", standin::Reply{200, {}, "<html>", std::nullopt},
       "Failed to parse response: parse error at line 1, column 1: syntax error while parsing "
       "value - invalid literal; last read: '<'",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that a case meets no reply or request of the one before it.
    test::StandinEnvironment standin;
    standin.service().push_reply("/front-api/check_libs_v2", c.reply);
    test::FakeAppHandle app;
    auto answer = check(app);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.value, c.answer);
  }
}

// The 10 s limit covers the whole request, the body included.
TEST(libs_check, a_body_that_does_not_arrive_in_time_fails_to_parse) {
  test::StandinEnvironment standin;
  standin::Reply stalled = standin::Reply::json(200, {{"code", 20000}, {"data", nullptr}});
  stalled.stall_after = 5;
  standin.service().push_reply("/front-api/check_libs_v2", stalled);
  test::FakeAppHandle app;
  // Calls the function itself on a runtime, which gives its result instead of a command's answer.
  auto answer = test::run_on_runtime(check_libs_update(app));
  ASSERT_FALSE(answer.ok());
  // The status has arrived by then, so running out of time while the body is read gives the same
  // prefix as a malformed body.
  EXPECT_TRUE(answer.error().starts_with("Failed to parse response: ")) << answer.error();
}

TEST(libs_check, the_request_carries_its_own_headers) {
  test::test_log_file();
  struct Case {
    std::string name;
    std::optional<std::string> app_name;
    std::string server_suffix;  // appended to the stand-in's address in SERVER_URL
    std::string sent_app_id;
  } cases[] = {
      {"defaults", std::nullopt, "", "ZephyrCast"},
      {"a named application and trailing slashes", "My App", "//", "My App"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StandinEnvironment standin;
    setenv("SERVER_URL", (standin.service().base_url() + c.server_suffix).c_str(), 1);
    if (c.app_name) {
      setenv("APP_NAME", c.app_name->c_str(), 1);
    } else {
      // An APP_NAME inherited from the shell would otherwise replace the default.
      unsetenv("APP_NAME");
    }
    test::FakeAppHandle app;
    app.set_version("2.0.0-beta.1+7");
    // Taken before the call as a lower bound for the time in the request. A time sent in seconds
    // would be about a thousandth of it and fail.
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    auto answer = check(app);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["data"]["libs"][0]["downloadUrl"],
              standin.service().program_archive_url());

    auto sent = standin.service().requests_for("/front-api/check_libs_v2");
    ASSERT_EQ(sent.size(), 1u);
    // `beta` is 0 although the version set above is a beta one.
    const std::string prefix = "/front-api/check_libs_v2?beta=0&time=";
    ASSERT_TRUE(sent[0].target.starts_with(prefix)) << sent[0].target;
    EXPECT_GE(std::stoll(sent[0].target.substr(prefix.size())), before);
    std::vector<std::pair<std::string, std::string>> identification;
    // Keeps the identifying headers and passes over those of the transport. Both spellings of the
    // prefix are taken, so an extra header in lower case would show up too; the comparison
    // includes the order.
    for (const auto& [name, value] : sent[0].headers) {
      if (name == "User-Agent" || name.starts_with("X-") || name.starts_with("x-")) {
        identification.emplace_back(name, value);
      }
    }
    EXPECT_EQ(identification, (std::vector<std::pair<std::string, std::string>>{
                                  {"User-Agent", "linux"},
                                  {"X-App-Id", c.sent_app_id},
                                  {"X-Client-Id", machine_id().value()},
                                  {"X-Current-Version", "2.0.0-beta.1+7"}}));
    // The logged address is the base without the extra slashes, followed by the target as the
    // server received it.
    EXPECT_NE(test::read_test_log().find(
                  fmt::format("Checking libraries update from: {}{} (platform: linux)",
                              standin.service().base_url(), sent[0].target)),
              std::string::npos);
  }
  // The last case set it, and later tests in this process would see it.
  unsetenv("APP_NAME");
}

}  // namespace
}  // namespace zc
